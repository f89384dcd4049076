// The test control plane's signatures must be what the agent accepts: a detached binary
// signature over the raw digest of the envelope's canonical text.

#include "support/signer.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace rovuduv::testing {
namespace {

// Verifies `sig` over `data` with the armoured public key, as a host would.
bool Verifies(const std::string& pub, const std::string& data, const std::string& sig) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  rnp_input_t key_in = nullptr;
  // The final false tells RNP not to copy the buffer, so the caller's strings must outlive the
  // inputs made here; the same holds for the data and signature below.
  rnp_input_from_memory(&key_in, reinterpret_cast<const uint8_t*>(pub.data()), pub.size(), false);
  bool ok = rnp_import_keys(ffi, key_in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr) == RNP_SUCCESS;
  rnp_input_destroy(key_in);
  rnp_input_t data_in = nullptr;
  rnp_input_t sig_in = nullptr;
  rnp_input_from_memory(&data_in, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                        false);
  rnp_input_from_memory(&sig_in, reinterpret_cast<const uint8_t*>(sig.data()), sig.size(), false);
  rnp_op_verify_t op = nullptr;
  // Once a step has failed, the && skips the calls that follow. After a failed import op therefore
  // stays null, which is why its destruction below is guarded while the inputs are destroyed
  // either way.
  ok = ok && rnp_op_verify_detached_create(&op, ffi, data_in, sig_in) == RNP_SUCCESS;
  ok = ok && rnp_op_verify_execute(op) == RNP_SUCCESS;
  if (op != nullptr) rnp_op_verify_destroy(op);
  rnp_input_destroy(data_in);
  rnp_input_destroy(sig_in);
  rnp_ffi_destroy(ffi);
  return ok;
}

TEST(SignerTest, SignaturesAreRawPacketsThatVerifyOnlyOverTheirData) {
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok()) << key.message();
  const std::string& pub = (*key)->PublicKeyArmored();
  auto sig = (*key)->Sign("digest bytes");
  ASSERT_TRUE(sig.ok()) << sig.message();
  ASSERT_FALSE(sig->empty());
  // The first byte of an OpenPGP packet has its top bit set, while armoured text starts with '-',
  // 0x2D, where that bit is clear.
  EXPECT_TRUE((static_cast<uint8_t>((*sig)[0]) & 0x80) != 0);  // a packet, not armour
  EXPECT_TRUE(Verifies(pub, "digest bytes", *sig));
  EXPECT_FALSE(Verifies(pub, "digest bytez", *sig));

  // A second key with the same user name must not verify the signature: the key material decides,
  // not the name.
  auto other = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(Verifies((*other)->PublicKeyArmored(), "digest bytes", *sig));
  // Verifies is not told which hash was used; the signature packet names it, so a SHA512 signature
  // passes through the same helper.
  EXPECT_TRUE(Verifies(pub, "x", *(*key)->Sign("x", "SHA512")));
}

TEST(SignerTest, SecretKeyRoundTripsThroughItsArmour) {
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok());
  auto armored = (*key)->ExportSecretArmored();
  ASSERT_TRUE(armored.ok()) << armored.message();
  // Equal public armour shows that the same key came back. The signature below is made by the
  // imported copy and verified with the first key's public half, so the secret part must have
  // survived as well.
  auto again = SigningKey::ImportSecret(*armored);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ((*again)->PublicKeyArmored(), (*key)->PublicKeyArmored());
  auto sig = (*again)->Sign("data");
  ASSERT_TRUE(sig.ok()) << sig.message();
  EXPECT_TRUE(Verifies((*key)->PublicKeyArmored(), "data", *sig));
}

TEST(SignerTest, SignedPingReplyCoversTheCanonicalDigest) {
  auto key = SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok());
  control::PingResponseEnvelope env;
  env.Command.JobId = 4;
  // The ampersand is a character some JSON writers escape, so this value shows whether signing and
  // reading agree on the text.
  env.Command.Function = "run&go";
  env.Interval = 30'000'000'000;
  auto body = SignedPingReply(**key, env);
  ASSERT_TRUE(body.ok()) << body.message();
  auto reply = control::ParsePingResponse(*body);
  ASSERT_TRUE(reply.ok()) << reply.message();
  auto sig = Base64Decode(reply->Signature);
  ASSERT_TRUE(sig.ok());
  // The digest is computed again from the parsed envelope, not from env, so the check covers the
  // whole path: sign, write, parse, canonical text, digest.
  auto digest = EnvelopeDigest(reply->Envelope);
  ASSERT_TRUE(digest.ok());
  // 32 raw bytes; the same digest written as hex would be 64 characters long.
  EXPECT_EQ(digest->size(), 32u);
  EXPECT_TRUE(Verifies((*key)->PublicKeyArmored(), *digest, *sig));
  control::PingResponseEnvelope changed = reply->Envelope;
  // The smallest possible change to one field must give another digest, which the old signature no
  // longer covers.
  changed.Interval += 1;
  EXPECT_FALSE(Verifies((*key)->PublicKeyArmored(), *EnvelopeDigest(changed), *sig));
}

}  // namespace
}  // namespace rovuduv::testing
