/*
 * Checks that the command in a ping reply is accepted only when it comes with an OpenPGP signature
 * by the expected key over the digest of its canonical text. The path under test runs from an
 * envelope through CanonicalText to an exact JSON text, through checksum to the SHA-256 of that
 * text, and from there into a signature over the 32 digest bytes, which verifyCommand receives as
 * Base64. The tests at the front fix the text byte for byte, since one changed space alters the
 * digest. Those after them feed good, foreign, damaged and outdated signatures to the verifier,
 * first from an in-process signer and at the end from gpg.
 */
#include "runtime/verify.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "runtime_test_util.hpp"
#include "stderr_capture.hpp"
#include "support/signer.hpp"
#include "testing/signed_example.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::SigningKey;

using test::StderrCapture;

// Input stays unset here, so the canonical text has no "input" member at all; an Input that is
// present but empty is written as "input": {} instead. Each call returns a fresh copy, which lets
// a test change one without touching the others.
control::PingResponseEnvelope Job7() {
  control::PingResponseEnvelope e;
  e.Command.JobId = 7;
  e.Interval = 60'000'000'000;
  return e;
}

// Gives the digest as its 32 raw bytes, not as hex, because those bytes are the message that gets
// signed. The signature then hashes them once more with its own algorithm, so a SHA-512 signature
// still covers a SHA-256 digest.
std::string DigestBytes(const control::PingResponseEnvelope& e) {
  auto d = checksum(e);
  EXPECT_TRUE(d.ok()) << d.message();
  return std::string(reinterpret_cast<const char*>(d->data()), d->size());
}

// Holds two key pairs for the whole suite: key() plays the host key that the verifiers are given,
// and other() makes signatures that are valid in themselves but come from the wrong signer. The
// tests only sign with them and read the public key, so sharing them carries nothing from one test
// to the next.
class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = SigningKey::Generate("thalon-test");
    ASSERT_TRUE(k.ok()) << k.message();
    key_ = new std::shared_ptr<SigningKey>(std::move(k).value());
    auto other = SigningKey::Generate("someone-else");
    ASSERT_TRUE(other.ok()) << other.message();
    other_ = new std::shared_ptr<SigningKey>(std::move(other).value());
  }
  // Deleting the outer pointers drops the suite's references to the keys. A pointer that is still
  // null, because generating its key failed, is harmless to delete.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  static SigningKey& key() { return **key_; }
  static SigningKey& other() { return **other_; }

  // Base64 of a signature by `signer` over `data`.
  static std::string Sign(const SigningKey& signer, std::string_view data,
                          std::string_view hash = "SHA256") {
    // A failed signing is recorded as a test failure but does not stop the caller, which then gets
    // the encoding of an empty string. A test that expects a refusal would still see one, so the
    // recorded failure is what shows that the signature was never made.
    auto sig = signer.Sign(data, hash);
    EXPECT_TRUE(sig.ok()) << sig.message();
    return Base64Encode(sig.ok() ? *sig : std::string());
  }

  static std::shared_ptr<SigningKey>* key_;
  static std::shared_ptr<SigningKey>* other_;
};

std::shared_ptr<SigningKey>* VerifyTest::key_ = nullptr;
std::shared_ptr<SigningKey>* VerifyTest::other_ = nullptr;

TEST(CanonicalTextTest, NineLineExampleByteForByte) {
  auto text = CanonicalText(Job7());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, ::rovuduv::testing::kJob7CanonicalText);
  auto digest = checksum(Job7());
  ASSERT_TRUE(digest.ok());
  // Ties the two functions together: the digest must be the plain SHA-256 of exactly the text that
  // CanonicalText returns, with no final newline or prefix added.
  EXPECT_EQ(*digest, Sha256(*text));
}

TEST(CanonicalTextTest, EmptyInputListsAndHtmlCharacters) {
  auto e = Job7();
  e.Command.Package = "a<b>&c";
  e.Command.Input = jobs::Input{};
  auto text = CanonicalText(e);
  ASSERT_TRUE(text.ok());
  // The newline right after {} also shows that no comma follows: "input" is the last member of
  // "value".
  EXPECT_NE(text->find("    \"input\": {}\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << *text;
}

// Canonical texts written out by hand, byte for byte: what Thalon signs must not depend on
// the agent's own writer agreeing with itself.
TEST(CanonicalTextTest, HandWrittenGoldenTexts) {
  using jobs::File;
  using jobs::Secret;
  using jobs::Var;
  // The expected text is kept apart from the envelope that should produce it, so a change in
  // member order, indentation or omission rules shows up as a difference here.
  struct Case {
    const char* name;
    control::PingResponseEnvelope envelope;
    const char* text;
  };
  std::vector<Case> cases;
  {
    control::PingResponseEnvelope e;
    e.Command.JobId = 12;
    e.Command.Package = "pk<g>";
    e.Command.Function = "f&n";
    e.Command.Verbose = true;
    e.Command.Input.emplace();
    // File members are written with capital first letters, unlike those of secrets and vars, and
    // an empty Description still appears. The line break inside the content must come out as the
    // two characters \n.
    e.Command.Input->File.push_back(File{"a.txt", "", "/tmp/a", "line1\nline2"});
    // The last argument is the required flag. As false it is left out of the text for a secret,
    // while the Var below writes its flag either way.
    e.Command.Input->Secret.push_back(Secret{"KODO_REG_PASS", "pw", "s3\"cr\\et", false});
    e.Command.Input->Var.push_back(Var{"V", "d", true, "string", "x\ty", "z"});
    e.Interval = 30'000'000'000;
    cases.push_back({"vars, secrets and files", e,
                     "{\n"
                     "  \"value\": {\n"
                     "    \"job_id\": 12,\n"
                     "    \"package\": \"pk\\u003cg\\u003e\",\n"
                     "    \"function\": \"f\\u0026n\",\n"
                     "    \"verbose\": true,\n"
                     "    \"runtime\": false,\n"
                     "    \"input\": {\n"
                     "      \"file\": [\n"
                     "        {\n"
                     "          \"Name\": \"a.txt\",\n"
                     "          \"Description\": \"\",\n"
                     "          \"Path\": \"/tmp/a\",\n"
                     "          \"Content\": \"line1\\nline2\"\n"
                     "        }\n"
                     "      ],\n"
                     "      \"secret\": [\n"
                     "        {\n"
                     "          \"name\": \"KODO_REG_PASS\",\n"
                     "          \"description\": \"pw\",\n"
                     "          \"value\": \"s3\\\"cr\\\\et\"\n"
                     "        }\n"
                     "      ],\n"
                     "      \"var\": [\n"
                     "        {\n"
                     "          \"name\": \"V\",\n"
                     "          \"description\": \"d\",\n"
                     "          \"required\": true,\n"
                     "          \"type\": \"string\",\n"
                     "          \"value\": \"x\\ty\",\n"
                     "          \"default\": \"z\"\n"
                     "        }\n"
                     "      ]\n"
                     "    }\n"
                     "  },\n"
                     "  \"interval\": 30000000000\n"
                     "}"});
  }
  {
    control::PingResponseEnvelope e;
    e.Command.JobId = -3;
    e.Command.Package =
        "a\rb\x01"
        "c\x1f"
        "d\u2028e\u2029f\xffg \u00e9";
    e.Command.Runtime = true;
    e.Command.Input.emplace();
    // The reverse of the first case: the flag is true and gets written, while the value has
    // nothing in it and is left out.
    e.Command.Input->Secret.push_back(Secret{"S", "", "", true});
    // A var keeps "required" and "type" even when they are false and empty; only "value" and
    // "default" disappear. Changing either rule would alter the digest of existing commands.
    e.Command.Input->Var.push_back(Var{"W", "", false, "", "", ""});
    e.Interval = -1;
    cases.push_back({"every escape, omitted members", e,
                     "{\n"
                     "  \"value\": {\n"
                     "    \"job_id\": -3,\n"
                     "    \"package\": \"a\\rb\\u0001c\\u001fd\\u2028e\\u2029f\\ufffdg \u00e9\",\n"
                     "    \"function\": \"\",\n"
                     "    \"verbose\": false,\n"
                     "    \"runtime\": true,\n"
                     "    \"input\": {\n"
                     "      \"secret\": [\n"
                     "        {\n"
                     "          \"name\": \"S\",\n"
                     "          \"description\": \"\",\n"
                     "          \"required\": true\n"
                     "        }\n"
                     "      ],\n"
                     "      \"var\": [\n"
                     "        {\n"
                     "          \"name\": \"W\",\n"
                     "          \"description\": \"\",\n"
                     "          \"required\": false,\n"
                     "          \"type\": \"\"\n"
                     "        }\n"
                     "      ]\n"
                     "    }\n"
                     "  },\n"
                     "  \"interval\": -1\n"
                     "}"});
  }
  {
    control::PingResponseEnvelope e;
    e.Command.Input.emplace();
    e.Command.Input->File.push_back(File{});
    // The second record shows the comma between array elements, and that < and > are escaped while
    // the slash is not.
    e.Command.Input->File.push_back(File{"b", "", "", "</script>"});
    cases.push_back({"an array of two records", e,
                     "{\n"
                     "  \"value\": {\n"
                     "    \"job_id\": 0,\n"
                     "    \"package\": \"\",\n"
                     "    \"function\": \"\",\n"
                     "    \"verbose\": false,\n"
                     "    \"runtime\": false,\n"
                     "    \"input\": {\n"
                     "      \"file\": [\n"
                     "        {\n"
                     "          \"Name\": \"\",\n"
                     "          \"Description\": \"\",\n"
                     "          \"Path\": \"\",\n"
                     "          \"Content\": \"\"\n"
                     "        },\n"
                     "        {\n"
                     "          \"Name\": \"b\",\n"
                     "          \"Description\": \"\",\n"
                     "          \"Path\": \"\",\n"
                     "          \"Content\": \"\\u003c/script\\u003e\"\n"
                     "        }\n"
                     "      ]\n"
                     "    }\n"
                     "  },\n"
                     "  \"interval\": 0\n"
                     "}"});
  }
  {
    control::PingResponseEnvelope e;
    e.Command.JobId = 1;
    e.Command.Package = "p";
    e.Command.Function = "f";
    e.Command.Input.emplace();  // present, with three empty lists
    e.Interval = 1'000'000'000;
    cases.push_back({"empty lists", e,
                     "{\n"
                     "  \"value\": {\n"
                     "    \"job_id\": 1,\n"
                     "    \"package\": \"p\",\n"
                     "    \"function\": \"f\",\n"
                     "    \"verbose\": false,\n"
                     "    \"runtime\": false,\n"
                     "    \"input\": {}\n"
                     "  },\n"
                     "  \"interval\": 1000000000\n"
                     "}"});
  }
  // The digest is compared with the hash of the handwritten text, not of CanonicalText's result,
  // so the two functions cannot pass by sharing the same mistake.
  for (const Case& c : cases) {
    auto text = CanonicalText(c.envelope);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.message();
    EXPECT_EQ(*text, c.text) << c.name;
    auto digest = checksum(c.envelope);
    ASSERT_TRUE(digest.ok()) << c.name;
    EXPECT_EQ(*digest, Sha256(c.text)) << c.name;
  }
}

TEST_F(VerifyTest, AcceptsTheDigestSignedWithAllowedHashes) {
  CommandVerifier verifier(key().PublicKeyArmored());
  // This is the hash inside the OpenPGP signature, not the one behind the digest, which stays
  // SHA-256. Both the verifier object and the free function that takes the armored key must accept
  // each of the four.
  for (const char* hash : {"SHA256", "SHA224", "SHA384", "SHA512"}) {
    const std::string sig = Sign(key(), DigestBytes(Job7()), hash);
    EXPECT_TRUE(verifier.verifyCommand(Job7(), sig).ok()) << hash;
    EXPECT_TRUE(verifyCommand(Job7(), sig, key().PublicKeyArmored()).ok()) << hash;
  }
}

TEST_F(VerifyTest, RefusesEverySignatureThatDoesNotCoverThisEnvelope) {
  CommandVerifier verifier(key().PublicKeyArmored());
  auto changed = Job7();
  changed.Command.Package = "other";
  auto canonical = CanonicalText(Job7());
  ASSERT_TRUE(canonical.ok());
  std::string spaced = *canonical;
  spaced.insert(spaced.find("\"job_id\""), " ");  // the same members, other white space
  // The envelope's own JSON form, with the same HTML escaping. A signature over its hash must not
  // count, so a signer cannot skip the canonical layout.
  const auto compact = control::ToJson(Job7(), json::Escape::Html);
  // One flipped bit in the middle of the raw packet. The change is made before the Base64 step, so
  // the text still decodes and the refusal has to come from checking the signature itself.
  std::string damaged = *key().Sign(DigestBytes(Job7()));
  damaged[damaged.size() / 2] ^= 0x20;
  // Kept as raw bytes, so it can be cut short or doubled before encoding. Two packets joined this
  // way form one valid Base64 text, which is still refused although each half would pass alone.
  const std::string good = *key().Sign(DigestBytes(Job7()));

  const std::pair<const char*, std::string> cases[] = {
      {"wrong key", Sign(other(), DigestBytes(Job7()))},
      {"changed envelope", Sign(key(), DigestBytes(changed))},
      {"other white space",
       Sign(key(), std::string(reinterpret_cast<const char*>(Sha256(spaced).data()), 32))},
      {"compact text",
       Sign(key(), std::string(reinterpret_cast<const char*>(Sha256(compact).data()), 32))},
      {"canonical text instead of its digest", Sign(key(), *canonical)},
      {"damaged", Base64Encode(damaged)},
      {"truncated", Base64Encode(good.substr(0, good.size() - 5))},
      {"empty", ""},
      {"two signatures", Base64Encode(good + good)},
      {"SHA-1", Sign(key(), DigestBytes(Job7()), "SHA1")},
      {"RIPEMD160", Sign(key(), DigestBytes(Job7()), "RIPEMD160")},
  };
  for (const auto& [name, sig] : cases) {
    // A new capture for each case ties any stray output to the signature that caused it.
    StderrCapture err;
    Status s = verifier.verifyCommand(Job7(), sig);
    // The OpenPGP library's own complaints never reach the agent's standard error.
    const std::string said = err.Stop();
    // The message is the same for each cause in the table, so the caller learns that the signature
    // is invalid but not which check it failed.
    EXPECT_EQ(s.message(), "Signature Verification Error: Invalid signature") << name;
    EXPECT_EQ(said, "") << name;
  }
  for (const char* garbage : {"not an OpenPGP packet", "\x88\x01", "\xc2\x05\x04\x00\x16\x08"}) {
    StderrCapture err;
    EXPECT_FALSE(verifier.verifyCommand(Job7(), Base64Encode(garbage)).ok());
    EXPECT_EQ(err.Stop(), "") << garbage;
  }
  // A good signature still verifies, also quietly.
  StderrCapture err;
  EXPECT_TRUE(verifier.verifyCommand(Job7(), Base64Encode(good)).ok());
  EXPECT_EQ(err.Stop(), "");
}

// Calls of the checksum made through CountingChecksum.
int checksumCalls = 0;
// Does the real work through checksum and only adds the count, so the verifier behaves as usual.
// The counter is global and is never reset here; a test has to set it to 0 before the call it
// wants to measure.
Result<Sha256Digest> CountingChecksum(const control::PingResponseEnvelope& e) {
  ++checksumCalls;
  return checksum(e);
}

// A signature that cannot be by the host key is refused with the usual text before anything
// of the envelope is encoded; one that may be is checked against the digest as before.
TEST_F(VerifyTest, RefusesSignaturesOfNoUseBeforeEncodingTheEnvelope) {
  // The second argument takes the place of the checksum function, which makes it visible whether
  // the envelope was encoded at all.
  CommandVerifier verifier(key().PublicKeyArmored(), &CountingChecksum);
  const std::string good = *key().Sign(DigestBytes(Job7()));
  std::string binaryText = good;  // the same packet, said to be over a text document
  const std::pair<const char*, std::string> early[] = {
      {"no signature", ""},
      {"garbage", Base64Encode("\x89\x01\x0d garbage, not a signature packet at all")},
      {"valid signature by another key", Sign(other(), DigestBytes(Job7()))},
      {"two signatures", Base64Encode(good + good)},
      {"truncated", Base64Encode(good.substr(0, good.size() - 5))},
      {"SHA-1", Sign(key(), DigestBytes(Job7()), "SHA1")},
  };
  for (const auto& [name, sig] : early) {
    checksumCalls = 0;
    StderrCapture err;
    Status s = verifier.verifyCommand(Job7(), sig);
    EXPECT_EQ(s.message(), "Signature Verification Error: Invalid signature") << name;
    EXPECT_EQ(err.Stop(), "") << name;
    // Zero calls is the point of this table: the signature alone decides, so a large envelope
    // costs no encoding when its signature could never match.
    EXPECT_EQ(checksumCalls, 0) << name;
  }
  // By the host key but over other data: only the digest can tell.
  auto changed = Job7();
  changed.Command.Package = "other";
  checksumCalls = 0;
  EXPECT_EQ(verifier.verifyCommand(Job7(), Sign(key(), DigestBytes(changed))).message(),
            "Signature Verification Error: Invalid signature");
  // The signer and the packet are right here, so the digest must be computed to find the mismatch.
  // Exactly one call, as with the good signature below, also shows that it is not computed twice.
  EXPECT_EQ(checksumCalls, 1);
  checksumCalls = 0;
  EXPECT_TRUE(verifier.verifyCommand(Job7(), Base64Encode(good)).ok());
  EXPECT_EQ(checksumCalls, 1);
}

// A package name of 3 MB of "<" (18 MB once escaped): the digest is that of the text written
// out here by hand, and a signature over it verifies.
TEST_F(VerifyTest, LargeEnvelopeDigestAndSignature) {
  control::PingResponseEnvelope e = Job7();
  e.Command.Package = std::string(3'000'000, '<');
  std::string text = "{\n  \"value\": {\n    \"job_id\": 7,\n    \"package\": \"";
  // The 3,000,000 characters grow to six bytes each, 18,000,000 in all. Room for 19,000,000 covers
  // that and the fixed lines, so the loop never has to move the text.
  text.reserve(19'000'000);
  for (size_t i = 0; i < e.Command.Package.size(); ++i) text += "\\u003c";
  text +=
      "\",\n    \"function\": \"\",\n    \"verbose\": false,\n    \"runtime\": false\n  },\n"
      "  \"interval\": 60000000000\n}";
  auto digest = checksum(e);
  ASSERT_TRUE(digest.ok()) << digest.message();
  EXPECT_EQ(*digest, Sha256(text));
  auto whole = CanonicalText(e);
  ASSERT_TRUE(whole.ok());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 18 MB when they
  // differ.
  EXPECT_TRUE(*whole == text);
  CommandVerifier verifier(key().PublicKeyArmored());
  EXPECT_TRUE(verifier.verifyCommand(e, Sign(key(), DigestBytes(e))).ok());
}

TEST_F(VerifyTest, ReportsUndecodableSignaturesAndUnreadableKeys) {
  CommandVerifier verifier(key().PublicKeyArmored());
  Status s = verifier.verifyCommand(Job7(), "not base64!");
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The rest of the message, which gives the detail, is left open.
  EXPECT_EQ(s.message().rfind("verify => cannot decode signature: ", 0), 0u) << s.message();

  const std::string sig = Sign(key(), DigestBytes(Job7()));
  for (const char* armor : {"", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxx\n"}) {
    // An unreadable key does not fail the constructor. The error comes back from verifyCommand,
    // with a text of its own that tells a bad key apart from a bad signature.
    CommandVerifier broken(armor);
    Status k = broken.verifyCommand(Job7(), sig);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.message().rfind("cannot read verification key: ", 0), 0u) << k.message();
    EXPECT_EQ(verifyCommand(Job7(), sig, armor).message(), k.message());
  }
}

// Four threads with 25 rounds of two checks make 200 calls on one shared verifier. Good and bad
// signatures alternate, so a result leaking from one call into another would be counted as wrong.
// Both signatures are made before the threads start, which leaves verification as the only
// concurrent work.
TEST_F(VerifyTest, OneVerifierServesSeveralThreads) {
  CommandVerifier verifier(key().PublicKeyArmored());
  const std::string good = Sign(key(), DigestBytes(Job7()));
  const std::string bad = Sign(other(), DigestBytes(Job7()));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!verifier.verifyCommand(Job7(), good).ok()) ++wrong;
        if (verifier.verifyCommand(Job7(), bad).ok()) ++wrong;
      }
    });
  }
  // The threads hold references to the verifier, the signatures and the counter, so they must be
  // joined before the counter is read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// GnuPG as the signer: a detached binary signature over the 32 digest bytes.
class GnuPGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before home_ is created. TearDown still runs after that, which
    // is why it tests the pointer first.
    if (std::system("command -v gpg >/dev/null 2>&1") != 0) GTEST_SKIP() << "gpg is not installed";
    // The temporary directory serves as GNUPGHOME, so the generated key never enters the keyring
    // of the user who runs the tests.
    home_ = std::make_unique<test::TempDir>();
    Run("gpg --batch --passphrase '' --quick-gen-key 'Thalon Test <thalon@test.invalid>' "
        "ed25519 sign never");
  }
  void TearDown() override {
    // gpg starts an agent for its home directory that would go on running after the test. It has
    // to be stopped while home_ still exists, as Run takes the path from it.
    if (home_) Run("gpgconf --kill gpg-agent");
  }

  // The variable is set for this one command only. Output is thrown away, so the returned status
  // is the only sign of failure.
  int Run(const std::string& command) {
    const std::string full = "GNUPGHOME='" + home_->path() + "' " + command + " >/dev/null 2>&1";
    return std::system(full.c_str());
  }
  std::string Read(const std::string& name) {
    auto text = ReadFile(home_->path() + "/" + name);
    EXPECT_TRUE(text.ok()) << text.message();
    return text.ok() ? *text : std::string();
  }
  // Writes the digest bytes to a file unchanged and lets gpg sign that file. The --yes option lets
  // a second call in the same test replace digest.sig without a prompt. The signature is binary,
  // not armored, and is encoded here because verifyCommand expects Base64.
  std::string SignDigest(const std::string& digest, const char* algo) {
    EXPECT_TRUE(WriteFileAtomic(home_->path() + "/digest", digest, 0600).ok());
    EXPECT_EQ(Run(std::string("gpg --batch --yes --detach-sign --digest-algo ") + algo + " -o '" +
                  home_->path() + "/digest.sig' '" + home_->path() + "/digest'"),
              0);
    return Base64Encode(Read("digest.sig"));
  }

  std::unique_ptr<test::TempDir> home_;
};

TEST_F(GnuPGTest, SignatureBySha256VerifiesAndBySha1DoesNot) {
  ASSERT_EQ(Run("gpg --batch --armor --export -o '" + home_->path() + "/key.asc'"), 0);
  CommandVerifier verifier(Read("key.asc"));
  const std::string digest = DigestBytes(Job7());
  EXPECT_TRUE(verifier.verifyCommand(Job7(), SignDigest(digest, "SHA256")).ok());
  // The same key and digest as in the accepted signature, so the hash algorithm is the only thing
  // that can cause the refusal. It is made before the capture starts, leaving just the verifier's
  // output to be checked.
  const std::string sha1 = SignDigest(digest, "SHA1");
  StderrCapture err;
  EXPECT_EQ(verifier.verifyCommand(Job7(), sha1).message(),
            "Signature Verification Error: Invalid signature");
  EXPECT_EQ(err.Stop(), "");
}

}  // namespace
}  // namespace rovuduv::runtime
