/*
 * Builds signed ping replies for tests: the envelope becomes indented JSON, that text is hashed,
 * the digest is signed, and the signature travels beside the envelope. An error at any step is
 * passed straight to the caller.
 */
#include "support/signer.hpp"

#include "base/encoding.hpp"
#include "json/writer.hpp"

namespace rovuduv::testing {

Result<std::string> CanonicalEnvelopeText(const control::PingResponseEnvelope& envelope) {
  std::string compact = control::ToJson(envelope, json::Escape::Html);
  std::string out;
  if (!json::Reindent(compact, out, "", "  ")) return MakeError("cannot indent envelope JSON");
  return out;
}

Result<std::string> EnvelopeDigest(const control::PingResponseEnvelope& envelope) {
  Result<std::string> text = CanonicalEnvelopeText(envelope);
  if (!text.ok()) return text.error();
  Sha256Digest d = Sha256(*text);
  // Copied by length, because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<std::string> SignedPingReply(const SigningKey& key,
                                    const control::PingResponseEnvelope& envelope,
                                    std::string_view hash) {
  Result<std::string> digest = EnvelopeDigest(envelope);
  if (!digest.ok()) return digest.error();
  Result<std::string> sig = key.Sign(*digest, hash);
  if (!sig.ok()) return sig.error();
  control::PingResponse reply;
  reply.Signature = Base64Encode(*sig);
  reply.Envelope = envelope;
  // The reply is not re-indented, so a verifier has to rebuild the canonical text before hashing.
  return control::ToJson(reply, json::Escape::Html);
}

}  // namespace rovuduv::testing
