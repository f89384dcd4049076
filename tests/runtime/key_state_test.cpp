// Signatures the host must refuse although they are good OpenPGP signatures: made by a key
// that has expired since, by a key that has been revoked since, or in text mode. GnuPG makes
// the keys and signatures at test time, with its clock set back where the past is needed, so
// that "expired" and "valid" stay true whenever the test runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "ping_fakes.hpp"
#include "runtime/ping_loop.hpp"
#include "runtime_test_util.hpp"
#include "stderr_capture.hpp"

namespace rovuduv::runtime {
namespace {

using logging::Stream;

constexpr const char* kRefused =
    "KESTOR WARNING: invalid host signature, cannot trust the thalon => Signature Verification "
    "Error: Invalid signature";

// A GnuPG home folder of its own; commands run in it without a terminal.
class GnuPGHome {
 public:
  ~GnuPGHome() { Run("gpgconf --kill gpg-agent"); }

  // Runs `command` in the home; `answers` are fed on its standard input. Its standard output
  // goes to the home's file `out` when `keepOutput`, and like its errors nowhere otherwise.
  int Run(const std::string& command, const std::string& answers = "", bool keepOutput = false) {
    EXPECT_TRUE(WriteFileAtomic(home_ / "answers", answers, 0600).ok());
    const std::string full =
        "GNUPGHOME='" + home_.path() + "' " + command + " <'" + (home_ / "answers") + "' >'" +
        (keepOutput ? home_ / "out" : std::string("/dev/null")) + "' 2>/dev/null";
    return std::system(full.c_str());
  }
  // The standard output of `command`.
  std::string Output(const std::string& command) {
    EXPECT_EQ(Run(command, "", true), 0) << command;
    return Read("out");
  }
  std::string Read(const std::string& name) {
    auto text = ReadFile(home_ / name);
    EXPECT_TRUE(text.ok()) << name << ": " << text.message();
    return text.ok() ? *text : std::string();
  }
  std::string Path(const std::string& name) const { return home_ / name; }

  // GnuPG's clock option for `seconds` before now, held still.
  static std::string Ago(long seconds) {
    return "--faked-system-time '" + std::to_string(std::time(nullptr) - seconds) + "!'";
  }

  // Makes an Ed25519 signing key for `email`, `ago` seconds in the past; returns its
  // fingerprint. `expiry` is GnuPG's: "never", "1d" ...
  std::string NewKey(const std::string& email, long ago, const std::string& expiry) {
    EXPECT_EQ(Run("gpg --batch --passphrase '' " + Ago(ago) + " --quick-gen-key 'Thalon <" + email +
                  ">' ed25519 sign " + expiry),
              0)
        << email;
    const std::string listing = Output("gpg --batch --with-colons --list-keys '" + email + "'");
    const size_t at = listing.find("\nfpr:::::::::");
    EXPECT_NE(at, std::string::npos) << listing;
    return at == std::string::npos ? std::string() : listing.substr(at + 13, 40);
  }
  // The public key of `email` as the host keeps it: armoured, with what GnuPG holds now.
  std::string Export(const std::string& email) {
    return Output("gpg --batch --armor --export '" + email + "'");
  }
  // A detached signature of `data` by `email`, made `ago` seconds in the past; `mode` is
  // empty for binary data or "--textmode".
  std::string Sign(const std::string& email, const std::string& data, long ago,
                   const std::string& mode = "") {
    EXPECT_TRUE(WriteFileAtomic(home_ / "data", data, 0600).ok());
    EXPECT_EQ(Run("gpg --batch --yes " + Ago(ago) + " " + mode + " --local-user '" + email +
                  "' --detach-sign -o '" + (home_ / "data.sig") + "' '" + (home_ / "data") + "'"),
              0)
        << email;
    return Read("data.sig");
  }
  // Revokes the key `fpr` now with the OpenPGP reason `code` (0 to 3).
  void Revoke(const std::string& fpr, int code) {
    ASSERT_EQ(Run("gpg --no-tty --yes --command-fd 0 --armor -o '" + (home_ / "rev.asc") +
                      "' --gen-revoke " + fpr,
                  "y\n" + std::to_string(code) + "\n\ny\n"),
              0);
    ASSERT_EQ(Run("gpg --batch --import '" + (home_ / "rev.asc") + "'"), 0);
  }

 private:
  test::TempDir home_;
};

constexpr long kDay = 24 * 60 * 60;

// A signature over the digest of job 42, the host key it is checked with, and a key that
// accepts the very same signature (empty when none does) to show why it was refused.
struct Case {
  std::string name;
  std::string hostKey;
  std::string signature;  // raw packets
  std::string keyThatAccepts;
  bool accepted = false;
};

control::PingResponseEnvelope Job42() {
  control::PingResponseEnvelope e;
  e.Command.JobId = 42;
  e.Command.Package = "pkg";
  e.Command.Function = "fn";
  e.Interval = 30'000'000'000;
  return e;
}

class KeyStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v gpg >/dev/null 2>&1") != 0) return;
    cases_ = new std::vector<Case>;
    GnuPGHome gpg;
    auto digest = checksum(Job42());
    ASSERT_TRUE(digest.ok()) << digest.message();
    const std::string data(reinterpret_cast<const char*>(digest->data()), digest->size());

    // Valid now and for good.
    gpg.NewKey("valid@test.invalid", 0, "never");
    const std::string validKey = gpg.Export("valid@test.invalid");
    cases_->push_back({"valid key, binary signature", validKey,
                       gpg.Sign("valid@test.invalid", data, 0), "", true});
    // The same key and bytes in text mode: GnuPG itself calls it a good signature of class 1.
    const std::string text = gpg.Sign("valid@test.invalid", data, 0, "--textmode");
    EXPECT_EQ(
        gpg.Run("gpg --batch --verify '" + gpg.Path("data.sig") + "' '" + gpg.Path("data") + "'"),
        0);
    EXPECT_NE(gpg.Output("gpg --batch --list-packets '" + gpg.Path("data.sig") + "'")
                  .find("sigclass 0x01"),
              std::string::npos);
    cases_->push_back({"text-mode signature", validKey, text, ""});

    // Made three days ago for one day; signed while it was valid. Given a new expiry date,
    // the same key accepts the same signature.
    const std::string expired = gpg.NewKey("expired@test.invalid", 3 * kDay, "1d");
    const std::string expiredSig = gpg.Sign("expired@test.invalid", data, 3 * kDay - kDay / 2);
    const std::string expiredKey = gpg.Export("expired@test.invalid");
    EXPECT_EQ(gpg.Run("gpg --batch --passphrase '' --pinentry-mode loopback "
                      "--quick-set-expire " +
                      expired + " 0"),
              0);
    cases_->push_back(
        {"key expired since", expiredKey, expiredSig, gpg.Export("expired@test.invalid")});

    // Made two days ago, signed yesterday, revoked now: once as compromised, once as no
    // longer used (a revocation that leaves older signatures standing in OpenPGP's eyes).
    for (int code : {1, 3}) {
      const std::string email = "revoked-" + std::to_string(code) + "@test.invalid";
      const std::string fpr = gpg.NewKey(email, 2 * kDay, "never");
      const std::string sig = gpg.Sign(email, data, kDay);
      const std::string before = gpg.Export(email);
      gpg.Revoke(fpr, code);
      cases_->push_back(
          {"key revoked since, reason " + std::to_string(code), gpg.Export(email), sig, before});
    }
  }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }

  void SetUp() override {
    if (cases_ == nullptr) GTEST_SKIP() << "gpg is not installed; install gnupg to run this";
  }

  // One ping that brings job 42 with `signature`, checked against `key`.
  static void PingOnce(const std::string& key, const std::string& signature,
                       test::RecordingQueue& queue) {
    test::ScriptedControl control;
    test::AdvancingClock clock;
    CommandVerifier verifier(key);
    PingLoop loop(control, queue, verifier, clock);
    control::PingResponse reply;
    reply.Envelope = Job42();
    reply.Signature = Base64Encode(signature);
    control.replies.push_back(reply);
    loop.pingOnce();
  }

  static std::vector<std::string> Warnings(const test::CaptureLog& log) {
    std::vector<std::string> lines;
    for (const auto& l : log.Lines(Stream::Out)) {
      if (l.rfind("KESTOR WARNING", 0) == 0) lines.push_back(l);
    }
    return lines;
  }

  static std::vector<Case>* cases_;
  test::EnvGuard debug_{"KESTOR_DEBUG", nullptr};
};

std::vector<Case>* KeyStateTest::cases_ = nullptr;

TEST_F(KeyStateTest, OnlyABinarySignatureByAKeyValidNowQueuesTheJob) {
  for (const Case& c : *cases_) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.hostKey.empty());
    ASSERT_FALSE(c.signature.empty());
    {
      test::CaptureLog log;
      test::RecordingQueue queue;
      test::StderrCapture stderrText;
      PingOnce(c.hostKey, c.signature, queue);
      // The OpenPGP library's own complaints never reach the agent's standard error.
      EXPECT_EQ(stderrText.Stop(), "");
      if (c.accepted) {
        ASSERT_EQ(queue.added.size(), 1u);
        EXPECT_EQ(queue.added[0].JobId, 42);
        EXPECT_EQ(Warnings(log), std::vector<std::string>{});
      } else {
        EXPECT_TRUE(queue.added.empty());
        EXPECT_EQ(Warnings(log), std::vector<std::string>{kRefused});
      }
      EXPECT_EQ(log.Err(), "");
    }
    if (!c.keyThatAccepts.empty()) {
      // The signature itself is sound: the key's state is why it was refused.
      test::CaptureLog log;
      test::RecordingQueue queue;
      PingOnce(c.keyThatAccepts, c.signature, queue);
      EXPECT_EQ(queue.added.size(), 1u);
      EXPECT_EQ(Warnings(log), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace rovuduv::runtime
