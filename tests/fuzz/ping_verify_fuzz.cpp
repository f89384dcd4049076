// A ping reply through verification, with one signing key made at start: the canonical text
// of what the reader took is the re-indented HTML-escaped envelope and has the same value;
// a signature made over its digest verifies against the envelope read back from the reply written
// again (the canonical encoding survives the round trip); the same signature fails for any
// other interval; and the reply's own signature, which only the fuzzer wrote, never verifies.

#include <memory>

#include "base/encoding.hpp"
#include "control/records.hpp"
#include "fuzz_check.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "openpgp/signer.hpp"
#include "runtime/verify.hpp"

namespace {

struct Keys {
  std::shared_ptr<rovuduv::openpgp::SigningKey> signer;
  std::unique_ptr<rovuduv::runtime::CommandVerifier> verifier;
};

const Keys& TheKeys() {
  static const Keys keys = [] {
    Keys k;
    auto made = rovuduv::openpgp::SigningKey::Generate("fuzz-thalon");
    FUZZ_CHECK(made.ok());
    k.signer = *made;
    k.verifier = std::make_unique<rovuduv::runtime::CommandVerifier>(k.signer->PublicKeyArmored());
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = TheKeys();
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  auto reply = rovuduv::control::ParsePingResponse(in);
  if (!reply.ok()) return 0;
  const auto& envelope = reply->Envelope;

  FUZZ_CHECK(!keys.verifier->verifyCommand(envelope, reply->Signature).ok());

  auto canonical = rovuduv::runtime::CanonicalText(envelope);
  FUZZ_CHECK(canonical.ok());
  std::string expected;
  FUZZ_CHECK(rovuduv::json::Reindent(
      rovuduv::control::ToJson(envelope, rovuduv::json::Escape::Html), expected));
  FUZZ_CHECK_EQ(*canonical, expected);
  auto value = thalonlite::json::Parse(*canonical);
  auto compact = thalonlite::json::Parse(rovuduv::control::ToJson(envelope));
  FUZZ_CHECK(value.ok() && compact.ok());
  FUZZ_CHECK(*value == *compact);

  // Thalon signs the SHA-256 digest of the canonical text.
  const rovuduv::Sha256Digest digest = rovuduv::Sha256(*canonical);
  auto signature = keys.signer->Sign(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  FUZZ_CHECK(signature.ok());
  const std::string sig = rovuduv::Base64Encode(*signature);

  auto back = rovuduv::control::ParsePingResponse(rovuduv::control::ToJson(*reply));
  FUZZ_CHECK(back.ok());
  const auto verified = keys.verifier->verifyCommand(back->Envelope, sig);
  if (!verified.ok()) std::fprintf(stderr, "%s\n", verified.message().c_str());
  FUZZ_CHECK(verified.ok());

  auto changed = back->Envelope;
  changed.Interval ^= 1;
  FUZZ_CHECK(!keys.verifier->verifyCommand(changed, sig).ok());
  return 0;
}
