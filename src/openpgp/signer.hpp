#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv::openpgp {

// An OpenPGP signing key held in memory: a control plane's key. Safe to use from several
// threads (calls are serialised; the key ring has no locking of its own).
class SigningKey {
 public:
  enum class Algorithm { Ed25519, Rsa3072 };

  // A fresh signing-only key without expiry: Ed25519 unless asked for RSA-3072.
  static Result<std::shared_ptr<SigningKey>> Generate(std::string_view user_id,
                                                      Algorithm algorithm = Algorithm::Ed25519);
  // A key read from its armoured secret form (ExportSecretArmored).
  static Result<std::shared_ptr<SigningKey>> ImportSecret(std::string_view armored);

  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The armoured public key, as a host identity's verification key holds it.
  const std::string& PublicKeyArmored() const { return public_armored_; }
  Result<std::string> ExportSecretArmored() const;

  // A detached binary signature over `data`: the raw packet bytes, not armoured. `hash` is
  // an OpenPGP hash name ("SHA256", "SHA512", "SHA1", "RIPEMD160", ...).
  Result<std::string> Sign(std::string_view data, std::string_view hash = "SHA256") const;

 private:
  SigningKey() = default;
  Status load(const std::string& fingerprint);

  void* ffi_ = nullptr;  // rnp_ffi_t
  void* key_ = nullptr;  // rnp_key_handle_t
  std::string public_armored_;
  mutable std::mutex mu_;  // serialises every use of ffi_ and key_
};

}  // namespace rovuduv::openpgp
