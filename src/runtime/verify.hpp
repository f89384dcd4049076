#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "control/records.hpp"

struct rnp_ffi_st;

namespace rovuduv::runtime {

// The text of every refused signature.
inline constexpr std::string_view kInvalidSignature =
    "Signature Verification Error: Invalid signature";

// Verifies detached OpenPGP signatures against one public key, read from its armoured form
// once at creation. Accepts a signature only when the data carries exactly one signature,
// made over binary data with SHA-224, SHA-256, SHA-384 or SHA-512, that verifies now with a
// key that is valid now. A signature that is no such packet, or whose hash, issuer, left 16
// bits or issuer's key (expired, revoked) already show it cannot verify, is refused before the
// OpenPGP library sees it, which would otherwise print its own lines on standard error. Safe to
// call from any thread: the OpenPGP context has no locking of its own, so calls are serialised by
// `mu_`.
class SignatureVerifier {
 public:
  // Fails with the reading error when the text holds no usable public key.
  static Result<std::unique_ptr<SignatureVerifier>> New(std::string_view pubKeyArmor);
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  // `msg` is taken byte for byte as the signed data; `signature` holds the raw packets.
  Status Verify(std::string_view msg, std::string_view signature) const;

 private:
  explicit SignatureVerifier(rnp_ffi_st* ffi) : ffi_(ffi) {}

  mutable std::mutex mu_;
  rnp_ffi_st* const ffi_;            // guarded by mu_
  std::vector<std::string> keyIds_;  // of the key and its subkeys; set once by New
};

// One-off verification that reads the key anew; for callers without a SignatureVerifier.
Status VerifyBinarySignature(std::string_view msg, std::string_view signature,
                             std::string_view pubKeyArmor);

// The canonical text of an envelope: its compact, HTML-escaped JSON
// {"value":<command>,"interval":<ns>} re-indented by two spaces per level, no final newline.
Result<std::string> CanonicalText(const control::PingResponseEnvelope& obj);

// The 32-byte SHA-256 digest of the canonical text of `obj`.
Result<Sha256Digest> checksum(const control::PingResponseEnvelope& obj);

// Verifies the commands of ping replies against the host identity's key, read once. A key
// that cannot be read is remembered, and every verification then fails with its error.
class CommandVerifier {
 public:
  explicit CommandVerifier(std::string_view pubKeyArmor);

  // Decodes the Base64 signature `sig`, computes the checksum of `obj` and verifies it.
  Status verifyCommand(const control::PingResponseEnvelope& obj, std::string_view sig) const;

 private:
  std::unique_ptr<SignatureVerifier> verifier_;
  Error keyError_;  // set when verifier_ is null
};

// The same with a key read for this call alone.
Status verifyCommand(const control::PingResponseEnvelope& obj, std::string_view sig,
                     std::string_view pubKeyArmor);

}  // namespace rovuduv::runtime
