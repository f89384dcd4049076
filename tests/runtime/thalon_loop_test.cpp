// Turns of the ping loop against an in-process control plane, through the real Thalon client
// and the worker's spool.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "jobs/command_runner.hpp"
#include "runtime/ping_loop.hpp"
#include "runtime_test_util.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::Answer;
using rovuduv::testing::FakeThalon;
using rovuduv::testing::SignedPingReply;
using rovuduv::testing::SigningKey;
using std::chrono::seconds;

// Builds the unsigned content of a ping reply. The interval is carried in nanoseconds, so
// seconds(30) becomes 30000000000.
control::PingResponseEnvelope Envelope(int64_t jobId, seconds interval = seconds(0)) {
  control::PingResponseEnvelope e;
  e.Command.JobId = jobId;
  e.Command.Package = "hello";
  e.Command.Function = "run";
  e.Interval = std::chrono::nanoseconds(interval).count();
  return e;
}

// Joins the ping loop to the real client, verifier and worker spool, with only the control plane
// and the clock replaced. Members are destroyed in reverse order of declaration, so the loop goes
// first, before the objects it was built from, and the fake server outlives the client that calls
// it.
class ThalonLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = SigningKey::Generate("thalon-test");
    ASSERT_TRUE(k.ok()) << k.message();
    key_ = std::move(k).value();
    auto o = SigningKey::Generate("other");
    ASSERT_TRUE(o.ok()) << o.message();
    other_ = std::move(o).value();
    for (const char* d : {"process", "submit"}) {
      ASSERT_TRUE(settings::MakeDirs(tmp_.path() + "/" + d).ok());
    }
    jobs::WorkerOptions wo;
    wo.dirs = jobs::SpoolDirs::Under(tmp_.path());
    // No test here calls Start on this worker, so a queued job stays in the spool as a file that
    // JobFile can find.
    worker_ = jobs::NewCmdRequestWorker(std::move(wo));
    spool_ = std::make_shared<WorkerJobs>(worker_);

    control::ThalonOptions to;
    to.ThalonURI = thalon_.url();
    to.Info.HostID = "host-1";
    to.Info.HostName = "box";
    to.Decommission = [] {};
    auto t = control::NewThalon(spool_, std::move(to));
    ASSERT_TRUE(t.ok()) << t.message();
    client_ = std::move(t).value();
    calls_ = std::make_unique<ThalonCalls>(*client_);
    // Only key_ is given to the verifier; a reply signed by other_ has to be refused.
    verifier_ = std::make_unique<CommandVerifier>(key_->PublicKeyArmored());
    loop_ = std::make_unique<PingLoop>(*calls_, *spool_, *verifier_, clock_);
  }

  // Queues the answer to one ping; a test calls this once for each pingOnce it makes, in the same
  // order.
  void Reply(const std::string& body) {
    thalon_.Enqueue("/api/ping", Answer{200, body, "application/json"});
  }
  // Tells whether a job was queued, by its file: job 11 is process/job_11.job under the temporary
  // root.
  bool JobFile(int64_t id) {
    return fs::exists(tmp_.path() + "/process/job_" + std::to_string(id) + ".job");
  }

  test::EnvGuard debug_{"KESTOR_DEBUG", nullptr};
  test::CaptureLog log_;
  test::TempDir tmp_;
  test::AdvancingClock clock_;
  FakeThalon thalon_;
  std::shared_ptr<SigningKey> key_, other_;
  std::shared_ptr<jobs::Worker> worker_;
  std::shared_ptr<WorkerJobs> spool_;
  std::unique_ptr<control::Thalon> client_;
  std::unique_ptr<ThalonCalls> calls_;
  std::unique_ptr<CommandVerifier> verifier_;
  std::unique_ptr<PingLoop> loop_;
};

TEST_F(ThalonLoopTest, FirstPingHasNoBodyAndVerifiedJobIsSpooled) {
  Reply(*SignedPingReply(*key_, Envelope(11, seconds(30))));
  loop_->pingOnce();
  const auto pings = thalon_.RequestsTo("/api/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].method, "PUT");
  // No job result is stored yet, so the ping has nothing to carry.
  EXPECT_EQ(pings[0].body, "");
  EXPECT_TRUE(JobFile(11));
  EXPECT_EQ(loop_->pingInterval(), seconds(30));
  EXPECT_NE(log_.Out().find("KESTOR INFO: adjusting ping interval to 30 seconds\n"),
            std::string::npos);
}

TEST_F(ThalonLoopTest, RepliesThatDoNotVerifyQueueNothing) {
  // Signed for job 21 but carrying job 22.
  std::string swapped = *SignedPingReply(*key_, Envelope(21));
  // Both texts are 11 characters long, so the JSON stays well formed and only the signed content
  // differs. Should the text not be found, replace throws instead of leaving a valid reply in the
  // list.
  swapped.replace(swapped.find("\"job_id\":21"), 11, "\"job_id\":22");
  const std::pair<const char*, std::string> cases[] = {
      {"other key", *SignedPingReply(*other_, Envelope(20))},
      {"changed envelope", swapped},
      {"SHA-1", *SignedPingReply(*key_, Envelope(23), "SHA1")},
      {"RIPEMD160", *SignedPingReply(*key_, Envelope(24), "RIPEMD160")},
      {"no signature", R"({"envelope":{"value":{"job_id":25},"interval":0}})"},
  };
  for (const auto& [name, body] : cases) Reply(body);
  for (size_t i = 0; i < std::size(cases); ++i) loop_->pingOnce();
  // Covers the IDs of all five cases; the swapped reply accounts for two, 21 as signed and 22 as
  // sent.
  for (int64_t id = 20; id <= 25; ++id) EXPECT_FALSE(JobFile(id)) << id;
  size_t warnings = 0;
  const std::string out = log_.Out();
  for (size_t at = out.find("invalid host signature"); at != std::string::npos;
       at = out.find("invalid host signature", at + 1)) {
    ++warnings;
  }
  // One warning for each reply shows that the signature check refused it, and that it was not lost
  // for some other reason.
  EXPECT_EQ(warnings, std::size(cases));
}

TEST_F(ThalonLoopTest, StoredResultTravelsWithTheNextPingAndIsRemoved) {
  jobs::JobResult result;
  result.JobId = 11;
  result.Success = true;
  result.Log = "all done";
  ASSERT_TRUE(worker_->spool().submitJobResult(result).ok());
  // Makes sure the result is waiting before the pings, so that its absence at the end proves they
  // removed it.
  auto waiting = worker_->Result();
  ASSERT_TRUE(waiting.ok()) << waiting.message();
  ASSERT_TRUE(waiting->has_value());
  Reply(*SignedPingReply(*key_, Envelope(0)));
  Reply(*SignedPingReply(*key_, Envelope(0)));
  loop_->pingOnce();
  loop_->pingOnce();
  const auto pings = thalon_.RequestsTo("/api/ping");
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_NE(pings[0].body.find("\"all done\""), std::string::npos)
      << "BODY[" << pings[0].body << "]" << pings[1].body;
  // The result went out with the first ping and must not be sent again.
  EXPECT_EQ(pings[1].body, "");
  auto left = worker_->Result();
  ASSERT_TRUE(left.ok());
  EXPECT_FALSE(left->has_value());
}

TEST_F(ThalonLoopTest, RefusedDeviceInfoIsRetriedUntilAccepted) {
  thalon_.Enqueue("/api/device/info", Answer{503, "busy"});
  thalon_.Enqueue("/api/device/info", Answer{503, "busy"});
  EXPECT_TRUE(loop_->updateDeviceInfo());
  // Two refusals and the attempt that succeeds, for which no answer was queued.
  EXPECT_EQ(thalon_.Count("/api/device/info"), 3u);
  // The wait doubles from 15 to 30 seconds between attempts; the clock records both without really
  // sleeping.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(30)}));
  EXPECT_NE(log_.Err().find("KESTOR ERROR: cannot connect to thalon: cannot update device info: "),
            std::string::npos)
      << log_.Err();
}

}  // namespace
}  // namespace rovuduv::runtime
