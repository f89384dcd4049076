#include "runtime/verify.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "json/writer.hpp"
#include "runtime/signature_packet.hpp"

namespace rovuduv::runtime {
namespace {

// Owners of librnp handles, so that every way out releases them.
struct InputCloser {
  void operator()(rnp_input_st* p) const { rnp_input_destroy(p); }
};
using Input = std::unique_ptr<rnp_input_st, InputCloser>;
struct OpCloser {
  void operator()(rnp_op_verify_st* p) const { rnp_op_verify_destroy(p); }
};
struct KeyCloser {
  void operator()(rnp_key_handle_st* p) const { rnp_key_handle_destroy(p); }
};
struct BufferCloser {
  void operator()(char* p) const { rnp_buffer_destroy(p); }
};
using Buffer = std::unique_ptr<char, BufferCloser>;

Error Invalid() { return MakeError(std::string(kInvalidSignature)); }

Result<Input> FromMemory(std::string_view bytes) {
  rnp_input_t in = nullptr;
  // An empty buffer is still a valid (empty) input; librnp wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  const auto* data = bytes.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(bytes.data());
  if (rnp_result_t rc = rnp_input_from_memory(&in, data, bytes.size(), false); rc != RNP_SUCCESS) {
    return MakeError(rnp_result_to_string(rc));
  }
  return Input(in);
}

// SHA-256, SHA-384, SHA-512 and SHA-224 by their OpenPGP numbers.
bool AllowedHashNumber(uint8_t alg) { return alg >= 8 && alg <= 11; }

// The key IDs of every key in the ring, as 16 upper-case hex digits.
std::vector<std::string> KeyIds(rnp_ffi_t ffi) {
  std::vector<std::string> ids;
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "keyid") != RNP_SUCCESS) return ids;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr)
    ids.emplace_back(id);
  rnp_identifier_iterator_destroy(it);
  return ids;
}

bool AllowedHash(std::string_view name) {
  return name == "SHA224" || name == "SHA256" || name == "SHA384" || name == "SHA512";
}

// Whether one of `ids` names a key of the ring that is valid now: neither expired nor revoked.
bool AnyKeyValidNow(rnp_ffi_t ffi, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    rnp_key_handle_t raw = nullptr;
    if (rnp_locate_key(ffi, "keyid", id.c_str(), &raw) != RNP_SUCCESS || raw == nullptr) continue;
    std::unique_ptr<rnp_key_handle_st, KeyCloser> key(raw);
    bool valid = false;
    if (rnp_key_is_valid(key.get(), &valid) == RNP_SUCCESS && valid) return true;
  }
  return false;
}

// Looks at the one signature of a finished verification.
bool AcceptSignature(rnp_op_verify_t op) {
  size_t count = 0;
  if (rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count != 1) return false;
  rnp_op_verify_signature_t sig = nullptr;
  if (rnp_op_verify_get_signature_at(op, 0, &sig) != RNP_SUCCESS) return false;
  if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) return false;

  // The hash as the library read it. Its type ("binary") was read by ParseSignaturePacket from
  // the same single packet before the library saw it; a signature handle would tell it again,
  // but making one copies the packet and hashes it for an id, a fair share of a verification.
  char* text = nullptr;
  if (rnp_op_verify_signature_get_hash(sig, &text) != RNP_SUCCESS) return false;
  Buffer hash(text);
  if (hash == nullptr || !AllowedHash(hash.get())) return false;

  // The signing key must be valid now, not only when it signed.
  rnp_key_handle_t rawKey = nullptr;
  if (rnp_op_verify_signature_get_key(sig, &rawKey) != RNP_SUCCESS || rawKey == nullptr) {
    return false;
  }
  std::unique_ptr<rnp_key_handle_st, KeyCloser> key(rawKey);
  bool valid = false;
  return rnp_key_is_valid(key.get(), &valid) == RNP_SUCCESS && valid;
}

}  // namespace

Result<std::unique_ptr<SignatureVerifier>> SignatureVerifier::New(std::string_view pubKeyArmor) {
  rnp_ffi_t ffi = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return MakeError(fmt::format("cannot read verification key: {}", rnp_result_to_string(rc)));
  }
  std::unique_ptr<SignatureVerifier> verifier(new SignatureVerifier(ffi));
  auto in = FromMemory(pubKeyArmor);
  if (!in.ok()) return MakeError(fmt::format("cannot read verification key: {}", in.message()));
  if (rnp_result_t rc = rnp_import_keys(ffi, in->get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
      rc != RNP_SUCCESS) {
    return MakeError(fmt::format("cannot read verification key: {}", rnp_result_to_string(rc)));
  }
  size_t count = 0;
  if (rnp_get_public_key_count(ffi, &count) != RNP_SUCCESS || count == 0) {
    return MakeError("cannot read verification key: no public key found");
  }
  verifier->keyIds_ = KeyIds(ffi);
  return verifier;
}

SignatureVerifier::~SignatureVerifier() { rnp_ffi_destroy(ffi_); }

Result<SignaturePacket> SignatureVerifier::Screen(std::string_view signature) const {
  if (signature.empty()) return Invalid();
  // What the packet itself shows is checked here; the library sees only signatures that may
  // verify (see the class comment).
  auto packet = ParseSignaturePacket(signature);
  if (!packet.ok() || packet->type != 0 || !AllowedHashNumber(packet->hashAlg)) return Invalid();
  const bool knownIssuer =
      std::any_of(packet->issuers.begin(), packet->issuers.end(), [this](const std::string& id) {
        return std::find(keyIds_.begin(), keyIds_.end(), id) != keyIds_.end();
      });
  if (!knownIssuer) return Invalid();
  std::lock_guard lock(mu_);
  // A key that has expired or been revoked refuses every signature; the library, asked
  // anyway, prints a line on standard error for a revoked one.
  if (!AnyKeyValidNow(ffi_, packet->issuers)) return Invalid();
  return packet;
}

Status SignatureVerifier::Precheck(std::string_view signature) const {
  auto packet = Screen(signature);
  if (!packet.ok()) return packet.error();
  return Status::Ok();
}

Status SignatureVerifier::Verify(std::string_view msg, std::string_view signature) const {
  auto packet = Screen(signature);
  if (!packet.ok()) return packet.error();
  if (!LeftBitsMatch(*packet, msg)) return Invalid();

  auto data = FromMemory(msg);
  auto sig = FromMemory(signature);
  if (!data.ok() || !sig.ok()) return Invalid();

  std::lock_guard lock(mu_);
  rnp_op_verify_t raw = nullptr;
  if (rnp_op_verify_detached_create(&raw, ffi_, data->get(), sig->get()) != RNP_SUCCESS) {
    return Invalid();
  }
  std::unique_ptr<rnp_op_verify_st, OpCloser> op(raw);
  // The overall result is not trusted alone: it is success when any one of several
  // signatures is good, and for an expired one. Each condition is checked below.
  if (rnp_op_verify_execute(op.get()) != RNP_SUCCESS) return Invalid();
  if (!AcceptSignature(op.get())) return Invalid();
  return Status::Ok();
}

Status VerifyBinarySignature(std::string_view msg, std::string_view signature,
                             std::string_view pubKeyArmor) {
  auto verifier = SignatureVerifier::New(pubKeyArmor);
  if (!verifier.ok()) return verifier.error();
  return (*verifier)->Verify(msg, signature);
}

namespace {

// Hands the canonical text of `obj`, in pieces, to `out`.
Status WriteCanonical(const control::PingResponseEnvelope& obj, json::Sink& out) {
  // The writer cannot fail, so "cannot convert object to JSON" has no cause here.
  json::Reindenter indented(out, "", "  ");
  json::Writer w(json::Escape::Html, indented);
  control::WriteJson(w, obj);
  w.Flush();
  if (!indented.Finish()) {
    return MakeError("checksum => cannot indent JSON to produce checksum: invalid JSON");
  }
  return Status::Ok();
}

class HashSink : public json::Sink {
 public:
  void Write(std::string_view piece) override { hash.Update(piece); }
  Sha256Hasher hash;
};

}  // namespace

Result<std::string> CanonicalText(const control::PingResponseEnvelope& obj) {
  json::StringSink text;
  if (Status st = WriteCanonical(obj, text); !st.ok()) return st.error();
  return std::move(text.text);
}

Result<Sha256Digest> checksum(const control::PingResponseEnvelope& obj) {
  HashSink sink;
  if (Status st = WriteCanonical(obj, sink); !st.ok()) return st.error();
  return sink.hash.Final();
}

CommandVerifier::CommandVerifier(std::string_view pubKeyArmor, ChecksumFn digest)
    : digest_(digest) {
  auto v = SignatureVerifier::New(pubKeyArmor);
  if (v.ok()) {
    verifier_ = std::move(v).value();
  } else {
    keyError_ = v.error();
  }
}

Status CommandVerifier::verifyCommand(const control::PingResponseEnvelope& obj,
                                      std::string_view sig) const {
  auto raw = Base64Decode(sig);
  if (!raw.ok()) {
    return MakeError(fmt::format("verify => cannot decode signature: {}", raw.message()));
  }
  if (verifier_ == nullptr) return keyError_;
  // The canonical text of a large envelope costs time and memory in proportion (escaping
  // alone may make each byte six): a signature that cannot be by the key is refused first.
  if (Status st = verifier_->Precheck(*raw); !st.ok()) return st;
  auto digest = digest_(obj);
  if (!digest.ok()) {
    return MakeError(fmt::format("verify => cannot create checksum: {}", digest.message()));
  }
  return verifier_->Verify(
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()), *raw);
}

Status verifyCommand(const control::PingResponseEnvelope& obj, std::string_view sig,
                     std::string_view pubKeyArmor) {
  return CommandVerifier(pubKeyArmor).verifyCommand(obj, sig);
}

}  // namespace rovuduv::runtime
