/*
 * Holds one OpenPGP signing key in a key ring of its own, made with the rnp library, and produces
 * detached signatures with it. Generating and importing both start from an empty ring, fill it,
 * pick the first primary key with a secret part and finish in load, which keeps the key handle and
 * the armored public half. Signing and secret export then use that ring and handle under one
 * mutex, so calls on the same key run one at a time.
 */
#include "openpgp/signer.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>

#include <fmt/format.h>

namespace rovuduv::openpgp {
namespace {

Error RnpError(std::string_view what, rnp_result_t rc) {
  return MakeError(fmt::format("{}: {}", what, rnp_result_to_string(rc)));
}

// Reads what a memory output holds.
std::string OutputBytes(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  // The last argument asks for no copy, so buf still belongs to the output. The bytes are copied
  // with their length, which keeps zero bytes in binary signatures, and this must happen before
  // the caller destroys the output.
  if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS) return {};
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// `text` as a JSON string literal.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The fingerprint of the first primary key of `ffi` whose secret part is present.
std::string FirstSecretPrimary(rnp_ffi_t ffi) {
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) return {};
  std::string found;
  const char* id = nullptr;
  // Stops at the first match, so the ring's own order decides when several keys qualify. An empty
  // result means none did.
  while (found.empty() && rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    rnp_key_handle_t key = nullptr;
    if (rnp_locate_key(ffi, "fingerprint", id, &key) != RNP_SUCCESS || key == nullptr) continue;
    bool primary = false, secret = false;
    // Subkeys and keys with only a public part are passed over.
    if (rnp_key_is_primary(key, &primary) == RNP_SUCCESS && primary &&
        rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret) {
      // Copied into the string because id belongs to the iterator, which is destroyed below.
      found = id;
    }
    rnp_key_handle_destroy(key);
  }
  rnp_identifier_iterator_destroy(it);
  return found;
}

}  // namespace

SigningKey::~SigningKey() {
  // The handle refers into the ring, so it goes first.
  if (key_ != nullptr) rnp_key_handle_destroy(static_cast<rnp_key_handle_t>(key_));
  if (ffi_ != nullptr) rnp_ffi_destroy(static_cast<rnp_ffi_t>(ffi_));
}

// Locates the key by its fingerprint and exports the public half.
Status SigningKey::load(const std::string& fingerprint) {
  rnp_key_handle_t key = nullptr;
  if (rnp_result_t rc =
          rnp_locate_key(static_cast<rnp_ffi_t>(ffi_), "fingerprint", fingerprint.c_str(), &key);
      rc != RNP_SUCCESS || key == nullptr) {
    return RnpError("locate key", rc);
  }
  // From here the destructor frees the handle, so the error returns below need not.
  key_ = key;
  rnp_output_t out = nullptr;
  if (rnp_result_t rc = rnp_output_to_memory(&out, 0); rc != RNP_SUCCESS) {
    return RnpError("export public key", rc);
  }
  rnp_result_t rc = rnp_key_export(
      key, out, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS);
  // Subkeys are exported along with the primary key. The text is read here because the output is
  // destroyed next, on success and failure alike.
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
  // Handing the ring over before the next call that can fail lets an early return free it through
  // the destructor.
  self->ffi_ = ffi;
  const std::string type =
      algorithm == Algorithm::Rsa3072 ? R"("type":"RSA","length":3072)" : R"("type":"EDDSA")";
  // Doubled braces stand for single ones in the result, and JsonString brings its own quotes and
  // escapes, so the user id cannot break the JSON. For EdDSA and the id "a" this gives
  // {"primary":{"type":"EDDSA","userid":"a","usage":["sign"],"expiration":0}}, a key that does not
  // expire.
  const std::string params =
      fmt::format(R"({{"primary":{{{},"userid":{},"usage":["sign"],"expiration":0}}}})", type,
                  JsonString(user_id));
  char* results = nullptr;
  if (rnp_result_t rc = rnp_generate_key_json(ffi, params.c_str(), &results); rc != RNP_SUCCESS) {
    return RnpError("generate key", rc);
  }
  // The returned description is not needed, since the fingerprint is read from the ring, but the
  // buffer is the library's and must be released.
  rnp_buffer_destroy(results);
  // The ring holds this one key only.
  const std::string fpr = FirstSecretPrimary(ffi);
  if (fpr.empty()) return MakeError("generate key: the new key cannot be found");
  if (Status st = self->load(fpr); !st.ok()) return st.error();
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
  // The last argument makes the input read armored in place, so those bytes must stay valid until
  // the input is destroyed below.
  if (rnp_result_t rc = rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()),
                                              armored.size(), false);
      rc != RNP_SUCCESS) {
    return RnpError("import key", rc);
  }
  rnp_result_t rc =
      rnp_import_keys(ffi, in, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
  rnp_input_destroy(in);
  if (rc != RNP_SUCCESS) return RnpError("import key", rc);
  const std::string fpr = FirstSecretPrimary(ffi);
  // Text with only public keys imports without error and is refused here.
  if (fpr.empty()) return MakeError("import key: no secret key found");
  if (Status st = self->load(fpr); !st.ok()) return st.error();
  return self;
}

Result<std::string> SigningKey::ExportSecretArmored() const {
  std::lock_guard lock(mu_);
  rnp_output_t out = nullptr;
  if (rnp_result_t rc = rnp_output_to_memory(&out, 0); rc != RNP_SUCCESS) {
    return RnpError("export secret key", rc);
  }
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
  // The library wants a null-terminated name, which a string_view does not promise.
  const std::string h(hash);
  rnp_result_t rc =
      rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  // Each step runs only if the ones before it succeeded, so rc keeps the first failure and control
  // always reaches the cleanup below.
  if (rc == RNP_SUCCESS) rc = rnp_output_to_memory(&out, 0);
  if (rc == RNP_SUCCESS) {
    rc = rnp_op_sign_detached_create(&op, static_cast<rnp_ffi_t>(ffi_), in, out);
  }
  if (rc == RNP_SUCCESS) {
    rc = rnp_op_sign_add_signature(op, static_cast<rnp_key_handle_t>(key_), nullptr);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op, h.c_str());
  // The signature comes out as raw binary, not as armored text.
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_armor(op, false);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op);
  std::string sig = rc == RNP_SUCCESS ? OutputBytes(out) : std::string();
  // The operation uses the input and output, so it is released before them. A pointer is still
  // null when its step failed or was not reached.
  if (op != nullptr) rnp_op_sign_destroy(op);
  if (out != nullptr) rnp_output_destroy(out);
  if (in != nullptr) rnp_input_destroy(in);
  if (rc != RNP_SUCCESS) return RnpError("sign", rc);
  return sig;
}

}  // namespace rovuduv::openpgp
