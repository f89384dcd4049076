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

struct SignaturePacket;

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

  // What can be told of `signature` without the data: fails with the invalid-signature text
  // unless it is one signature packet over a binary document, with an allowed hash, naming
  // (by key ID or issuer fingerprint) a key of this verifier that is valid now. Costs a
  // small, bounded amount whatever the signed data, so a caller checks it before producing
  // the data. Verify makes the same checks itself.
  Status Precheck(std::string_view signature) const;

 private:
  explicit SignatureVerifier(rnp_ffi_st* ffi) : ffi_(ffi) {}
  // Precheck, returning the packet it read.
  Result<SignaturePacket> Screen(std::string_view signature) const;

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

// The 32-byte SHA-256 digest of the canonical text of `obj`. The text is never held whole:
// the writer hands it to the re-indenter and that to the hash in pieces of about 64 KiB, so
// the cost in memory is bounded whatever the size of the envelope or its escaping.
Result<Sha256Digest> checksum(const control::PingResponseEnvelope& obj);

// Verifies the commands of ping replies against the host identity's key, read once. A key
// that cannot be read is remembered, and every verification then fails with its error.
class CommandVerifier {
 public:
  using ChecksumFn = Result<Sha256Digest> (*)(const control::PingResponseEnvelope&);

  // `digest` computes the checksum (tests observe when it is called).
  explicit CommandVerifier(std::string_view pubKeyArmor, ChecksumFn digest = &checksum);

  // Decodes the Base64 signature `sig`; refuses a signature that cannot be by the key
  // (SignatureVerifier::Precheck) before anything of `obj` is encoded; then computes the
  // checksum of `obj` and verifies the signature over it.
  Status verifyCommand(const control::PingResponseEnvelope& obj, std::string_view sig) const;

 private:
  std::unique_ptr<SignatureVerifier> verifier_;
  Error keyError_;  // set when verifier_ is null
  ChecksumFn digest_;
};

// The same with a key read for this call alone.
Status verifyCommand(const control::PingResponseEnvelope& obj, std::string_view sig,
                     std::string_view pubKeyArmor);

}  // namespace rovuduv::runtime
