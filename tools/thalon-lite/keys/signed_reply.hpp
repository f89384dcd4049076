#pragma once

#include <string>

#include "base/result.hpp"
#include "control/records.hpp"
#include "openpgp/signer.hpp"

namespace thalonlite::keys {

// A ping reply body {"signature":"<Base64>","envelope":{...}}. The signature (SHA-256, raw
// packet) covers the SHA-256 digest of the envelope's canonical text: its compact
// HTML-escaped JSON re-indented by two spaces, which is what the agent verifies.
rovuduv::Result<std::string> SignedPingReply(
    const rovuduv::openpgp::SigningKey& key,
    const rovuduv::control::PingResponseEnvelope& envelope);

}  // namespace thalonlite::keys
