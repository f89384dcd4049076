// The agent as a process under a stand-in service manager: `rovuduv launch` with NOTIFY_SOCKET
// naming a test socket and a watchdog asked for through WATCHDOG_USEC, against an in-process
// control plane.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "base/files.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"
#include "testing/notify_socket.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::NotifySocket;
using rovuduv::testing::ReadText;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using rovuduv::testing::StartAgent;

// Runs the agent until it reports a working ping loop and has fed the watchdog twice, then stops
// it and checks what it sent: readiness first, and the waiting status before the operational one.
// The checks come after the stop so that a failure can print the agent's log.
TEST(ServiceEndToEndTest, AgentReportsReadinessStatusAndFeedsTheWatchdog) {
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(settings::MakeDirs(home).ok());
  ASSERT_TRUE(settings::MakeDirs(bin).ok());
  ASSERT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());

  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  FakeThalon thalon;
  // The agent learns the control plane's address and public key from this saved identity, so both
  // must exist before it starts; replies signed with the same key then verify.
  ASSERT_TRUE(identity::Save({"notify-host", thalon.url(), (*key)->PublicKeyArmored()}, home).ok());
  control::PingResponseEnvelope idle;
  // In nanoseconds: one ping a second, which keeps the test short.
  idle.Interval = 1'000'000'000;
  const std::string reply = *SignedPingReply(**key, idle);
  thalon.SetHandler("/api/ping", [&](const RecordedRequest&) {
    return Answer{200, reply, "application/json"};
  });

  const std::string logPath = tmp.path() + "/agent.log";
  auto agent = StartAgent(
      ROVUDUV_BINARY_DIR,
      {.cfgRoot = home,
       .bin = bin,
       .env = {"NOTIFY_SOCKET=" + socket.path(), "WATCHDOG_USEC=1000000"},  // fed every half second
       .logPath = logPath});
  ASSERT_TRUE(agent);

  // Bounded wait for the pinging agent's status and two feedings of its watchdog.
  std::vector<std::string> got;
  auto count = [&](const std::string& m) { return std::count(got.begin(), got.end(), m); };
  // Feedings and statuses may interleave, so both are counted instead of expected in a fixed
  // order. A receive that yields nothing ends the loop, and the checks below then report what is
  // lacking.
  while (count("STATUS=ping loop operational") == 0 || count("WATCHDOG=1") < 2) {
    auto m = socket.Receive(std::chrono::seconds(60));
    if (!m) break;
    got.push_back(*m);
  }
  agent->Stop(SIGTERM);
  const std::string log = ReadText(logPath);

  // Must stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(got.empty()) << log;
  EXPECT_EQ(got.front(), "READY=1") << log;
  const auto waiting = std::find(
      got.begin(), got.end(), "STATUS=waiting for the control plane to accept device information");
  const auto operational = std::find(got.begin(), got.end(), "STATUS=ping loop operational");
  EXPECT_NE(waiting, got.end()) << log;
  EXPECT_NE(operational, got.end()) << log;
  // Compares positions in the vector, that is, the order of arrival.
  EXPECT_LT(waiting, operational);
  EXPECT_GE(count("WATCHDOG=1"), 2) << log;
  // Any other kind of message fails; status texts may vary, so only their prefix is checked.
  for (const std::string& m : got) {
    EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1" || m.rfind("STATUS=", 0) == 0) << m;
  }
}

}  // namespace
}  // namespace rovuduv::runtime
