/*
 * Builds the signed answer to a ping. The envelope is rendered twice, indented for the signature
 * and compact inside the reply, so both must come from the same record with the same escaping.
 */
#include "keys/signed_reply.hpp"

#include "base/encoding.hpp"
#include "json/writer.hpp"

namespace thalonlite::keys {

rovuduv::Result<std::string> SignedPingReply(
    const rovuduv::openpgp::SigningKey& key,
    const rovuduv::control::PingResponseEnvelope& envelope) {
  namespace control = rovuduv::control;
  std::string canonical;
  if (!rovuduv::json::Reindent(control::ToJson(envelope, rovuduv::json::Escape::Html), canonical,
                               "", "  ")) {
    return rovuduv::MakeError("cannot indent envelope JSON");
  }
  // The signer is given the 32 raw digest bytes, not their hexadecimal text.
  const rovuduv::Sha256Digest digest = rovuduv::Sha256(canonical);
  auto sig =
      key.Sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!sig.ok()) return sig.error();
  control::PingResponse reply;
  reply.Signature = rovuduv::Base64Encode(*sig);
  reply.Envelope = envelope;
  return control::ToJson(reply, rovuduv::json::Escape::Html);
}

}  // namespace thalonlite::keys
