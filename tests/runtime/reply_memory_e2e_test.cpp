// The agent as a process against a control plane that answers one ping with a reply near the
// 64 MiB bound on reply bodies: a package name made of "<" (six bytes each once escaped in
// the canonical text) under several signatures, or a signature field of that size. Whatever
// it is, the reply costs the agent at most three times its size in resident memory above what
// the agent held just before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/sanitizers.hpp"
#include "identity/identity.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::Answer;
using rovuduv::testing::EnvelopeDigest;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::ReadText;
using rovuduv::testing::RecordedRequest;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using rovuduv::testing::StartAgent;
using rovuduv::testing::WaitUntil;

// A figure of /proc/PID/status in kB ("VmRSS:", "VmHWM:"); none when unreadable.
std::optional<long> StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

// Starts a new peak: VmHWM becomes VmRSS.
bool ResetPeak(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// The processor time (user and system) the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

control::PingResponseEnvelope Idle() {
  control::PingResponseEnvelope e;
  e.Interval = 1'000'000'000;  // one second
  return e;
}

// The reply body, written out by hand, `bodySize` bytes: the package name as raw "<" bytes
// (which JSON allows) fills what the signature leaves.
std::string HugeReply(const std::string& signature, size_t bodySize) {
  const std::string head =
      "{\"signature\":\"" + signature + "\",\"envelope\":{\"value\":{\"job_id\":5,\"package\":\"";
  const std::string tail = "\",\"function\":\"f\"},\"interval\":1000000000}}";
  std::string body;
  body.reserve(bodySize);
  body += head;
  body.append(bodySize - head.size() - tail.size(), '<');
  body += tail;
  return body;
}

struct Measured {
  long idleKb = 0;
  long peakKb = 0;
  double cpuSeconds = 0;  // spent from the huge reply to the ping after it
  std::string log;
};

// Runs the agent until it has answered three small signed replies, then serves `huge` once
// and waits for the ping after it (the reply has been handled by then).
Measured RunAgainst(const std::string& huge, const SigningKey& key) {
  Measured m;
  test::TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string bin = tmp.path() + "/bin";
  EXPECT_TRUE(settings::MakeDirs(home).ok());
  EXPECT_TRUE(settings::MakeDirs(bin).ok());
  EXPECT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
  FakeThalon thalon;
  EXPECT_TRUE(identity::Save({"mem-host", thalon.url(), key.PublicKeyArmored()}, home).ok());
  const std::string idle = *SignedPingReply(key, Idle());
  std::atomic<bool> serveHuge{false};
  std::atomic<size_t> servedAt{0};
  std::atomic<size_t> count{0};
  thalon.SetHandler("/api/ping", [&](const RecordedRequest&) {
    const size_t n = ++count;
    if (serveHuge.exchange(false)) {
      servedAt = n;
      return Answer{200, huge, "application/json"};
    }
    return Answer{200, idle, "application/json"};
  });

  const std::string logPath = tmp.path() + "/agent.log";
  auto agent = StartAgent(ROVUDUV_BINARY_DIR, {.cfgRoot = home, .bin = bin, .logPath = logPath});
  EXPECT_TRUE(agent);
  if (!agent) return m;
  EXPECT_TRUE(
      WaitUntil([&] { return count.load() >= 3 || agent->Status(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(ResetPeak(agent->pid()));
  m.idleKb = StatusKb(agent->pid(), "VmRSS:").value_or(0);
  const long ticks = CpuTicks(agent->pid());
  serveHuge = true;
  EXPECT_TRUE(WaitUntil(
      [&] { return (servedAt.load() != 0 && count.load() > servedAt.load()) || agent->Status(); },
      std::chrono::seconds(120)));
  m.peakKb = StatusKb(agent->pid(), "VmHWM:").value_or(0);
  m.cpuSeconds = static_cast<double>(CpuTicks(agent->pid()) - ticks) / ::sysconf(_SC_CLK_TCK);
  EXPECT_FALSE(agent->Status()) << "the agent ended";
  agent->Stop(SIGTERM);
  m.log = ReadText(logPath);
  return m;
}

TEST(ReplyMemoryEndToEndTest, AnyHugeReplyCostsAtMostThreeTimesItsSize) {
  if (kSanitized) GTEST_SKIP() << "sanitizers change what memory costs";
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  auto other = SigningKey::Generate("someone-else");
  ASSERT_TRUE(other.ok()) << other.message();
  const std::string idleDigest = *EnvelopeDigest(Idle());
  const std::string byOther = Base64Encode(*(*other)->Sign(idleDigest));
  const std::string byKeyOverOtherData = Base64Encode(*(*key)->Sign(idleDigest));
  std::string garbage = "\x89\x01\x0d";
  for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>(i * 37 + 11));

  constexpr size_t kBody = 62'900'000;  // under the 64 MiB bound
  const std::pair<const char*, std::string> cases[] = {
      {"unsigned", ""},
      {"garbage signature", Base64Encode(garbage)},
      {"valid signature by another key", byOther},
      {"host key's signature over other data", byKeyOverOtherData},
      // The bulk in the signature instead: 47 MB once decoded, none of it a packet.
      {"62.8 MB signature", std::string(62'800'000, 'A')},
  };
  for (const auto& [name, signature] : cases) {
    const std::string huge = HugeReply(signature, kBody);
    ASSERT_EQ(huge.size(), kBody);
    const Measured m = RunAgainst(huge, **key);
    const long aboveKb = m.peakKb - m.idleKb;
    // Figures for the record; only the memory bound is asserted.
    std::printf("%s: idle %ld kB, peak %ld kB, %.2f times the reply above idle, %.2f s CPU\n", name,
                m.idleKb, m.peakKb, aboveKb * 1024.0 / static_cast<double>(kBody), m.cpuSeconds);
    EXPECT_GT(m.idleKb, 0) << name;
    EXPECT_LE(aboveKb * 1024, static_cast<long>(3 * kBody)) << name;
    EXPECT_NE(m.log.find("invalid host signature, cannot trust the thalon => Signature "
                         "Verification Error: Invalid signature"),
              std::string::npos)
        << name << "\n"
        << m.log.substr(0, 3000);
  }
}

}  // namespace
}  // namespace rovuduv::runtime
