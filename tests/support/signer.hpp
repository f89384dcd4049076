#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/records.hpp"

namespace rovuduv::testing {

// An OpenPGP signing key held in memory, standing in for the control plane's key. Safe to use
// from several threads (calls are serialised; the key ring has no locking of its own).
class SigningKey {
 public:
  enum class Algorithm { Ed25519, Rsa3072 };

  // A fresh signing-only key: Ed25519 unless asked for RSA-3072.
  static Result<std::shared_ptr<SigningKey>> Generate(std::string_view user_id = "thalon-test",
                                                      Algorithm algorithm = Algorithm::Ed25519);
  // A key read from its armoured secret form (ExportSecretArmored).
  static Result<std::shared_ptr<SigningKey>> ImportSecret(std::string_view armored);

  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The armoured public key, as the host identity's verification key holds it.
  const std::string& PublicKeyArmored() const { return public_armored_; }
  Result<std::string> ExportSecretArmored() const;

  // A detached binary signature over `data`: the raw packet bytes, not armoured. `hash` is
  // an OpenPGP hash name ("SHA256", "SHA512", "SHA1", "RIPEMD160", ...).
  Result<std::string> Sign(std::string_view data, std::string_view hash = "SHA256") const;

 private:
  SigningKey() = default;
  Status load(std::string_view grip_or_empty);

  void* ffi_ = nullptr;  // rnp_ffi_t
  void* key_ = nullptr;  // rnp_key_handle_t
  std::string public_armored_;
  mutable std::mutex mu_;  // serialises every use of ffi_ and key_
};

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
