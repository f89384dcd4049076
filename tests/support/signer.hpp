#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/records.hpp"
#include "openpgp/signer.hpp"

namespace rovuduv::testing {

// The control plane's signing key: the same signer thalon-lite uses.
using SigningKey = openpgp::SigningKey;

// The canonical text of an envelope: its compact HTML-escaped JSON re-indented by two spaces.
Result<std::string> CanonicalEnvelopeText(const control::PingResponseEnvelope& envelope);
// The raw 32-byte SHA-256 digest of the canonical text, which is what the agent verifies.
Result<std::string> EnvelopeDigest(const control::PingResponseEnvelope& envelope);

// A ping reply body {"signature":"<Base64>","envelope":{...}} whose signature covers the
// digest of `envelope`'s canonical text.
Result<std::string> SignedPingReply(const SigningKey& key,
                                    const control::PingResponseEnvelope& envelope,
                                    std::string_view hash = "SHA256");

}  // namespace rovuduv::testing
