/*
 * Drives the ping loop with scripted replies, a recording queue and a test clock, then reads the
 * outcome from the queue, the captured log lines and the recorded sleeps. A test pushes its
 * replies first and then calls pingOnce for single turns, or ping for the whole loop, which ends
 * at the sleep chosen with StopAt. Replies are signed with one key shared by the suite, and the
 * verifier of the loop holds its public half. The tests at the end leave the loop aside and time
 * the sleep of the real clock.
 */
#include "runtime/ping_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.hpp"
#include "ping_fakes.hpp"
#include "runtime_test_util.hpp"
#include "support/signer.hpp"

namespace rovuduv::runtime {
namespace {

using logging::Stream;
using rovuduv::testing::SigningKey;
using std::chrono::seconds;

using test::RecordingQueue;
using test::ScriptedControl;

// Members are built in the order they are declared: loop_ is given the control, queue, verifier
// and clock, so it must stay below them. verifier_ reads key_, which the suite's set-up fills
// before the first fixture is built.
class PingLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = SigningKey::Generate("thalon-test");
    ASSERT_TRUE(k.ok()) << k.message();
    key_ = new std::shared_ptr<SigningKey>(std::move(k).value());
  }
  static void TearDownTestSuite() { delete key_; }

  // A reply for `envelope` signed by the test key (or carrying `signature` when given).
  static control::PingResponse Reply(control::PingResponseEnvelope envelope,
                                     std::optional<std::string> signature = std::nullopt) {
    control::PingResponse r;
    r.Envelope = std::move(envelope);
    // An empty text counts as a given signature and is sent as it is; only nullopt asks for a real
    // one.
    if (signature) {
      r.Signature = *signature;
    } else {
      // The signature covers the 32 raw bytes of the envelope's digest, so it is made after the
      // envelope is in place; a later change to the envelope would make it invalid.
      auto digest = checksum(r.Envelope);
      auto sig = (*key_)->Sign(std::string(reinterpret_cast<const char*>(digest->data()), 32));
      r.Signature = Base64Encode(*sig);
    }
    return r;
  }
  static control::PingResponseEnvelope Envelope(int64_t jobId, std::chrono::nanoseconds interval) {
    control::PingResponseEnvelope e;
    e.Command.JobId = jobId;
    e.Command.Package = "pkg";
    e.Command.Function = "fn";
    // The interval travels as a count of nanoseconds: 30 seconds become 30'000'000'000. A job id
    // of 0 means that the reply brings no job.
    e.Interval = interval.count();
    return e;
  }

  test::EnvGuard debug_{"KESTOR_DEBUG", nullptr};
  test::CaptureLog log_;
  test::AdvancingClock clock_;
  ScriptedControl control_;
  RecordingQueue queue_;
  CommandVerifier verifier_{(*key_)->PublicKeyArmored()};
  PingLoop loop_{control_, queue_, verifier_, clock_};

  static std::shared_ptr<SigningKey>* key_;
};

std::shared_ptr<SigningKey>* PingLoopTest::key_ = nullptr;

TEST_F(PingLoopTest, DeviceInfoAcceptedAtOnce) {
  EXPECT_TRUE(loop_.updateDeviceInfo());
  EXPECT_EQ(control_.updates, 1);
  EXPECT_EQ(log_.Lines(Stream::Out),
            std::vector<std::string>{"KESTOR INFO: updating device information"});
  EXPECT_EQ(log_.Err(), "");
  // Only a refusal leads to a wait, so success at the first try must not sleep at all.
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(loop_.pingInterval(), seconds(15));
}

TEST_F(PingLoopTest, DeviceInfoRefusedThreeTimesBacksOff) {
  // Three refusals are scripted; the fourth call finds the script empty and is accepted, hence
  // four updates and three waits.
  for (int i = 0; i < 3; ++i)
    control_.deviceAnswers.push_back(MakeError("cannot update device info: 503"));
  EXPECT_TRUE(loop_.updateDeviceInfo());
  EXPECT_EQ(control_.updates, 4);
  const std::string prefix =
      "KESTOR ERROR: cannot connect to thalon: cannot update device info: 503, waiting ";
  EXPECT_EQ(log_.Lines(Stream::Err),
            (std::vector<std::string>{prefix + "0.25 minutes before attempting again",
                                      prefix + "0.50 minutes before attempting again",
                                      prefix + "1.00 minutes before attempting again"}));
  // Each wait doubles the one before, and the log gives it in minutes: 15 s is 0.25, 30 s is 0.50
  // and 60 s is 1.00.
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(30), seconds(60)}));
  // The backoff has its own wait: the ping interval is still the 15 s it began with.
  EXPECT_EQ(loop_.pingInterval(), seconds(15));
  EXPECT_EQ(control_.pings, 0);
}

TEST_F(PingLoopTest, DeviceInfoLoopEndsWhenStopped) {
  for (int i = 0; i < 10; ++i) control_.deviceAnswers.push_back(MakeError("refused"));
  // The second wait reports the stop, so the loop gives up after two updates and returns false,
  // with eight answers unused.
  clock_.StopAt(2);
  EXPECT_FALSE(loop_.updateDeviceInfo());
  EXPECT_EQ(control_.updates, 2);
}

TEST_F(PingLoopTest, VerifiedJobIsQueuedAndUnverifiedOnesAreNot) {
  auto job = Envelope(42, seconds(0));
  auto other = Envelope(43, seconds(0));
  // The second case carries a genuine signature by the right key, but over job 43: a signature
  // must not be movable to another envelope.
  const std::pair<const char*, control::PingResponse> refused[] = {
      {"no signature", Reply(job, "")},
      {"signature of another envelope", Reply(job, Reply(other).Signature)},
      {"not Base64", Reply(job, "@@@")},
  };
  for (const auto& [name, reply] : refused) control_.replies.push_back(reply);
  control_.replies.push_back(Reply(Envelope(0, seconds(0))));  // verified, no job
  control_.replies.push_back(Reply(job));
  for (int i = 0; i < 5; ++i) loop_.pingOnce();

  ASSERT_EQ(queue_.added.size(), 1u);
  EXPECT_EQ(queue_.added[0].JobId, 42);
  EXPECT_EQ(queue_.added[0].Package, "pkg");
  const auto out = log_.Lines(Stream::Out);
  const std::string warn = "KESTOR WARNING: invalid host signature, cannot trust the thalon => ";
  // The loop counts as operational once a reply arrives, before its signature is judged, so this
  // line precedes the first warning.
  EXPECT_EQ(out[0], "KESTOR INFO: ping loop operational");
  EXPECT_EQ(out[1], warn + "Signature Verification Error: Invalid signature");
  EXPECT_EQ(out[2], warn + "Signature Verification Error: Invalid signature");
  // Text that is not Base64 fails while decoding, before any verification, and so gets a message
  // of its own. Only its start is compared.
  EXPECT_EQ(out[3].rfind(warn + "verify => cannot decode signature: ", 0), 0u) << out[3];
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(loop_.connected());
}

TEST_F(PingLoopTest, IntervalIsAdoptedOnceAndEvenWithoutAValidSignature) {
  control_.replies.push_back(Reply(Envelope(0, seconds(30))));
  control_.replies.push_back(Reply(Envelope(0, seconds(30))));
  control_.replies.push_back(Reply(Envelope(5, seconds(90)), "AAAA"));  // refused signature
  control_.replies.push_back(Reply(Envelope(0, seconds(0))));
  control_.replies.push_back(Reply(Envelope(0, seconds(-5))));
  // The fifth sleep reports the stop, which lets each of the five replies be handled before the
  // loop ends.
  clock_.StopAt(5);
  loop_.ping();

  EXPECT_EQ(control_.pings, 5);
  // The second 30 changes nothing, 90 is taken although its signature is refused, and 0 and -5
  // leave the 90 in force.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{
                                 seconds(30), seconds(30), seconds(90), seconds(90), seconds(90)}));
  std::vector<std::string> adjust;
  for (const auto& l : log_.Lines(Stream::Out)) {
    if (l.find("adjusting") != std::string::npos) adjust.push_back(l);
  }
  EXPECT_EQ(adjust,
            (std::vector<std::string>{"KESTOR INFO: adjusting ping interval to 30 seconds",
                                      "KESTOR INFO: adjusting ping interval to 90 seconds"}));
  // Job 5 came with the refused signature: its interval was adopted, but the job itself must not
  // be queued.
  EXPECT_TRUE(queue_.added.empty());
}

TEST_F(PingLoopTest, FailedPingsWarnAndRecoveryIsAnnouncedOnce) {
  for (int i = 0; i < 3; ++i) control_.replies.push_back(Error{"cannot ping: refused"});
  control_.replies.push_back(Reply(Envelope(0, seconds(0))));
  control_.replies.push_back(Reply(Envelope(0, seconds(0))));
  for (int i = 0; i < 5; ++i) {
    loop_.pingOnce();
    // Turns 0 to 2 fail; the reply of turn 3 connects the loop, and turn 4 must not announce it
    // again.
    EXPECT_EQ(loop_.connected(), i >= 3);
  }
  EXPECT_EQ(log_.Lines(Stream::Out),
            (std::vector<std::string>{"KESTOR WARNING: ping failed: cannot ping: refused",
                                      "KESTOR WARNING: ping failed: cannot ping: refused",
                                      "KESTOR WARNING: ping failed: cannot ping: refused",
                                      "KESTOR INFO: ping loop operational"}));
  EXPECT_EQ(loop_.pingInterval(), seconds(15));
}

TEST_F(PingLoopTest, DebugDumpMasksSecretsWhetherOrNotVerified) {
  // Set after loop_ was built, and still in effect for the pings below.
  test::EnvGuard debug("KESTOR_DEBUG", "1");
  auto e = Envelope(9, seconds(0));
  e.Command.Input = jobs::Input{};
  e.Command.Input->Secret.push_back({"KODO_REG_PASS", "registry", "hunter2-secret", true});
  e.Command.Input->Var.push_back({"REGION", "", false, "string", "eu", ""});
  control_.replies.push_back(Reply(e));
  control_.replies.push_back(Reply(e, "AAAA"));
  loop_.pingOnce();
  loop_.pingOnce();

  const std::string out = log_.Out();
  // Searches the whole output, not just the dumps, so the secret may not slip out through another
  // line either.
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  size_t dumps = 0;
  // The first search also demands that the dump begins with the signature field; the later ones
  // look only for the heading.
  for (size_t at = out.find("KESTOR DEBUG: Thalon sent command below: \n{\"signature\":");
       at != std::string::npos;
       at = out.find("KESTOR DEBUG: Thalon sent command below: \n", at + 1)) {
    ++dumps;
  }
  EXPECT_EQ(dumps, 2u);
  EXPECT_NE(out.find("\"name\":\"KODO_REG_PASS\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"value\":\"xxx\""), std::string::npos) << out;
  // Ordinary variables stay readable; masking is for secrets alone.
  EXPECT_NE(out.find("\"value\":\"eu\""), std::string::npos) << out;
  // The verified command keeps its real secret for the job itself.
  ASSERT_EQ(queue_.added.size(), 1u);
  EXPECT_EQ(queue_.added[0].Input->Secret[0].Value, "hunter2-secret");
}

TEST_F(PingLoopTest, HeapIsTrimmedBeforeLongSleepsAndOtherwiseOnceAMinute) {
  struct Case {
    const char* name;
    std::vector<std::pair<seconds, int>> phases;  // interval asked for, turns
    // Turns after which a trim is expected. The first turn trims at once; at 5 s the next is due
    // 60 s later, 12 turns on, which gives 1, 13 and 25. In the last case turn 4 trims early
    // because a 30 s sleep follows it.
    std::vector<int> trimmedAfterTurn;
  };
  const Case cases[] = {
      {"15 s", {{seconds(15), 4}}, {1, 2, 3, 4}},
      {"10 s", {{seconds(10), 3}}, {1, 2, 3}},
      {"5 s: every 12th turn", {{seconds(5), 26}}, {1, 13, 25}},
      {"1 s: every 60th turn", {{seconds(1), 130}}, {1, 61, 121}},
      {"1 s, then 30 s", {{seconds(1), 3}, {seconds(30), 2}}, {1, 4, 5}},
  };
  for (const auto& c : cases) {
    ScriptedControl control;
    test::AdvancingClock clock;
    PingLoop loop(control, queue_, verifier_, clock);
    std::vector<int> trims;
    // The trim notes how many pings were made so far, which is the number of the turn it belongs
    // to.
    loop.setHeapTrim([&] { trims.push_back(control.pings); });
    size_t turns = 0;
    for (const auto& [interval, n] : c.phases) {
      const auto reply = Reply(Envelope(0, interval));
      for (int i = 0; i < n; ++i) control.replies.push_back(reply);
      turns += n;
    }
    // Stopping at the last scripted turn keeps the loop from running on with empty replies.
    clock.StopAt(turns);
    loop.ping();
    EXPECT_EQ(control.pings, static_cast<int>(turns)) << c.name;
    EXPECT_EQ(trims, c.trimmedAfterTurn) << c.name;
  }
}

TEST(MaskSecretsTest, EverySecretValueBecomesXxx) {
  control::PingResponse r;
  r.Envelope.Command.Input = jobs::Input{};
  // The empty secret is masked as well, so the output does not even tell that it has no value.
  r.Envelope.Command.Input->Secret = {{"A", "", "one", false}, {"B", "", "", false}};
  auto masked = MaskSecrets(r);
  EXPECT_EQ(masked.Envelope.Command.Input->Secret[0].Value, "xxx");
  EXPECT_EQ(masked.Envelope.Command.Input->Secret[1].Value, "xxx");
  // Masking works on a copy: the original keeps its values, which the job still needs.
  EXPECT_EQ(r.Envelope.Command.Input->Secret[0].Value, "one");
}

TEST_F(PingLoopTest, IntervalsOutOfRangeAreClampedWithOneWarningEach) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  // The largest 64-bit count of nanoseconds, about 292 years; arithmetic on it can easily
  // overflow.
  const nanoseconds largest = nanoseconds::max();
  // Asked for, in order, and what each ping then sleeps.
  const std::pair<nanoseconds, nanoseconds> cases[] = {
      {nanoseconds(1), seconds(1)},
      {nanoseconds(1), seconds(1)},
      {seconds(30), seconds(30)},
      {largest, hours(24)},
      {largest, hours(24)},
      {hours(24) + nanoseconds(1), hours(24)},
      {std::chrono::milliseconds(999), seconds(1)},
      {seconds(1), seconds(1)},
  };
  std::vector<nanoseconds> expected;
  for (const auto& [asked, slept] : cases) {
    // The signature is refused on purpose: the limits must hold for replies that nobody vouches
    // for, since their interval is adopted too.
    control_.replies.push_back(Reply(Envelope(0, asked), "AAAA"));
    expected.push_back(slept);
  }
  clock_.StopAt(std::size(cases));
  loop_.ping();

  EXPECT_EQ(clock_.sleeps(), expected);
  std::vector<std::string> lines;
  for (const auto& l : log_.Lines(Stream::Out)) {
    // Keeps the interval lines and drops the signature warnings, which come with every reply here.
    if (l.find("interval") != std::string::npos) lines.push_back(l);
  }
  // A repeated value is silent, so the second 1 ns and the second maximum add no line. One
  // nanosecond over 24 hours warns but adjusts nothing, as 86400 s is already in force; likewise
  // the final 1 s matches what 999 ms was raised to.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTOR WARNING: ping interval of 1 ns is out of range, using 1 seconds",
                       "KESTOR INFO: adjusting ping interval to 1 seconds",
                       "KESTOR INFO: adjusting ping interval to 30 seconds",
                       "KESTOR WARNING: ping interval of 9223372036854775807 ns is out of "
                       "range, using 86400 seconds",
                       "KESTOR INFO: adjusting ping interval to 86400 seconds",
                       "KESTOR WARNING: ping interval of 86400000000001 ns is out of range, "
                       "using 86400 seconds",
                       "KESTOR WARNING: ping interval of 999000000 ns is out of range, using 1 "
                       "seconds",
                       "KESTOR INFO: adjusting ping interval to 1 seconds",
                   }));
}

// The real sleep, asked for the largest duration there is, must neither return at once
// (an overflowed wake-up time lies in the past) nor outlive its stop.
TEST(SystemClockTest, HugeSleepLastsUntilItIsStopped) {
  // 200 years are about 6.3e18 ns, which still fits below the 64-bit limit of about 9.2e18.
  for (auto d : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(INT64_MAX / 2),
                 std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 200))}) {
    std::stop_source stop;
    const auto deadline = std::chrono::milliseconds(150);
    // Taken before the stopper starts its wait, which may begin before this thread goes on.
    const auto start = std::chrono::steady_clock::now();
    // Declared after the stop source, so it is joined before the source is destroyed at the end of
    // each round.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(deadline);
      stop.request_stop();
    });
    // False means that the sleep was cut short by the stop; the time check then shows that it did
    // not return before the request.
    EXPECT_FALSE(RealClock().SleepFor(d, stop.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, deadline) << d.count();
  }
}

// Without a stop token nothing can end the sleep early: it lasts its time and reports that
// it was not stopped.
TEST(SystemClockTest, SleepWithoutStopTokenLastsItsTime) {
  // Zero and a negative duration have nothing to wait for and must still report an unstopped
  // sleep; only the 20 ms case gives the time check below something to measure.
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5),
                 std::chrono::nanoseconds(std::chrono::milliseconds(20))}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RealClock().SleepFor(d));
    EXPECT_GE(std::chrono::steady_clock::now() - start, d) << d.count();
  }
}

}  // namespace
}  // namespace rovuduv::runtime
