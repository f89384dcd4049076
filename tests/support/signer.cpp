#include "support/signer.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "json/writer.hpp"

namespace rovuduv::testing {
namespace {

Error RnpError(std::string_view what, rnp_result_t rc) {
  return MakeError(fmt::format("{}: {}", what, rnp_result_to_string(rc)));
}

// Reads what a memory output holds.
std::string OutputBytes(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS) return {};
  return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace

SigningKey::~SigningKey() {
  if (key_ != nullptr) rnp_key_handle_destroy(static_cast<rnp_key_handle_t>(key_));
  if (ffi_ != nullptr) rnp_ffi_destroy(static_cast<rnp_ffi_t>(ffi_));
}

// Locates the key by its grip and exports the public half.
Status SigningKey::load(std::string_view grip) {
  rnp_key_handle_t key = nullptr;
  std::string g(grip);
  if (rnp_result_t rc = rnp_locate_key(static_cast<rnp_ffi_t>(ffi_), "grip", g.c_str(), &key);
      rc != RNP_SUCCESS || key == nullptr) {
    return RnpError("locate key", rc);
  }
  key_ = key;
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_result_t rc = rnp_key_export(
      key, out, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS);
  if (rc == RNP_SUCCESS) public_armored_ = OutputBytes(out);
  rnp_output_destroy(out);
  if (rc != RNP_SUCCESS) return RnpError("export public key", rc);
  return Status::Ok();
}

Result<std::shared_ptr<SigningKey>> SigningKey::Generate(std::string_view user_id,
                                                         Algorithm algorithm) {
  std::shared_ptr<SigningKey> self(new SigningKey());
  rnp_ffi_t ffi = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return RnpError("create key ring", rc);
  }
  self->ffi_ = ffi;
  nlohmann::json primary = {{"userid", user_id}, {"usage", {"sign"}}, {"expiration", 0}};
  if (algorithm == Algorithm::Rsa3072) {
    primary["type"] = "RSA";
    primary["length"] = 3072;
  } else {
    primary["type"] = "EDDSA";
  }
  nlohmann::json params = {{"primary", primary}};
  char* results = nullptr;
  if (rnp_result_t rc = rnp_generate_key_json(ffi, params.dump().c_str(), &results);
      rc != RNP_SUCCESS) {
    return RnpError("generate key", rc);
  }
  std::string grip;
  try {
    grip = nlohmann::json::parse(results).at("primary").at("grip").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    rnp_buffer_destroy(results);
    return MakeError(std::string("generate key: ") + e.what());
  }
  rnp_buffer_destroy(results);
  if (Status st = self->load(grip); !st.ok()) return st.error();
  return self;
}

Result<std::shared_ptr<SigningKey>> SigningKey::ImportSecret(std::string_view armored) {
  std::shared_ptr<SigningKey> self(new SigningKey());
  rnp_ffi_t ffi = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return RnpError("create key ring", rc);
  }
  self->ffi_ = ffi;
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(),
                        false);
  char* results = nullptr;
  rnp_result_t rc =
      rnp_import_keys(ffi, in, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS, &results);
  rnp_input_destroy(in);
  if (rc != RNP_SUCCESS) return RnpError("import key", rc);
  std::string fpr;
  try {
    const nlohmann::json imported = nlohmann::json::parse(results);
    for (const auto& k : imported.at("keys")) {
      if (k.value("secret", "") != "none") {
        fpr = k.at("fingerprint").get<std::string>();
        break;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    rnp_buffer_destroy(results);
    return MakeError(std::string("import key: ") + e.what());
  }
  rnp_buffer_destroy(results);
  if (fpr.empty()) return MakeError("import key: no secret key found");
  rnp_key_handle_t key = nullptr;
  if (rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &key) != RNP_SUCCESS || key == nullptr) {
    return MakeError("import key: cannot locate the imported key");
  }
  char* grip = nullptr;
  rnp_key_get_grip(key, &grip);
  rnp_key_handle_destroy(key);
  std::string g = grip != nullptr ? grip : "";
  rnp_buffer_destroy(grip);
  if (Status st = self->load(g); !st.ok()) return st.error();
  return self;
}

Result<std::string> SigningKey::ExportSecretArmored() const {
  std::lock_guard lock(mu_);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_result_t rc =
      rnp_key_export(static_cast<rnp_key_handle_t>(key_), out,
                     RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS);
  std::string bytes = rc == RNP_SUCCESS ? OutputBytes(out) : std::string();
  rnp_output_destroy(out);
  if (rc != RNP_SUCCESS) return RnpError("export secret key", rc);
  return bytes;
}

Result<std::string> SigningKey::Sign(std::string_view data, std::string_view hash) const {
  std::lock_guard lock(mu_);
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  rnp_op_sign_t op = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  rnp_output_to_memory(&out, 0);
  std::string h(hash);
  rnp_result_t rc = rnp_op_sign_detached_create(&op, static_cast<rnp_ffi_t>(ffi_), in, out);
  if (rc == RNP_SUCCESS) {
    rc = rnp_op_sign_add_signature(op, static_cast<rnp_key_handle_t>(key_), nullptr);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op, h.c_str());
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_armor(op, false);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op);
  std::string sig = rc == RNP_SUCCESS ? OutputBytes(out) : std::string();
  if (op != nullptr) rnp_op_sign_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  if (rc != RNP_SUCCESS) return RnpError("sign", rc);
  return sig;
}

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
  return control::ToJson(reply, json::Escape::Html);
}

}  // namespace rovuduv::testing
