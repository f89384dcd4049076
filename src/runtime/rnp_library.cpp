// The OpenPGP library and its crypto back end are a large part of what the dynamic loader
// maps and relocates before the agent's first line runs, and the agent needs them only to
// verify Thalon's first answer. The program is therefore not linked against the library: it
// is loaded with dlopen (by PrepareLibraries while `launch` waits for the host probe's sudo,
// or at the first call otherwise), and the functions the agent calls are defined here with
// the library's own declarations, each handing over to the library's function.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "base/dynamic_library.hpp"

namespace rovuduv::runtime {
namespace {

// The name is a named array and not a literal because it is passed as a template argument, which a
// string literal cannot be. rnp_result_to_string repeats it in its text, so change both together.
constexpr char kRnp[] = "librnp.so.0";

// F is the pointer type a caller takes from the header's own declaration with decltype, so the
// call through it is type-checked. The name is plain text that the compiler cannot compare with
// the function: a misspelt one shows up only at run time.
template <typename F>
F Resolve(const char* name) {
  return SharedLibrary<kRnp>().Symbol<F>(name);
}

// What every call answers when the library could not be loaded.
constexpr rnp_result_t kMissing = RNP_ERROR_NOT_IMPLEMENTED;

}  // namespace

}  // namespace rovuduv::runtime

using rovuduv::runtime::kMissing;
using rovuduv::runtime::Resolve;

extern "C" {

// This one has no error code to answer with, so without the library it returns a fixed sentence,
// whatever `result` is. A caller that passes it the kMissing another call returned therefore logs
// the real cause.
const char* rnp_result_to_string(rnp_result_t result) {
  // The static makes the lookup happen once, at the first call, and the language guards that
  // against two threads arriving together. A null result is kept as well: a failed lookup is not
  // tried again for the rest of the process.
  static const auto fn = Resolve<decltype(&rnp_result_to_string)>("rnp_result_to_string");
  return fn != nullptr ? fn(result) : "the OpenPGP library (librnp.so.0) cannot be loaded";
}

// With kMissing, `*ffi` is not written. PrepareLibraries starts from a null handle and destroys it
// only after RNP_SUCCESS, and other callers need the same care.
rnp_result_t rnp_ffi_create(rnp_ffi_t* ffi, const char* pub_format, const char* sec_format) {
  static const auto fn = Resolve<decltype(&rnp_ffi_create)>("rnp_ffi_create");
  return fn != nullptr ? fn(ffi, pub_format, sec_format) : kMissing;
}

// Without the library no create call here can have succeeded, so kMissing leaves no context behind
// unfreed.
rnp_result_t rnp_ffi_destroy(rnp_ffi_t ffi) {
  static const auto fn = Resolve<decltype(&rnp_ffi_destroy)>("rnp_ffi_destroy");
  return fn != nullptr ? fn(ffi) : kMissing;
}

// `results` is handed on as it is; on kMissing nothing is stored there, so there is no text to
// release with rnp_buffer_destroy.
rnp_result_t rnp_import_keys(rnp_ffi_t ffi, rnp_input_t input, uint32_t flags, char** results) {
  static const auto fn = Resolve<decltype(&rnp_import_keys)>("rnp_import_keys");
  return fn != nullptr ? fn(ffi, input, flags, results) : kMissing;
}

// `*count` keeps its old value on kMissing, so test the result before reading it.
rnp_result_t rnp_get_public_key_count(rnp_ffi_t ffi, size_t* count) {
  static const auto fn = Resolve<decltype(&rnp_get_public_key_count)>("rnp_get_public_key_count");
  return fn != nullptr ? fn(ffi, count) : kMissing;
}

rnp_result_t rnp_identifier_iterator_create(rnp_ffi_t ffi, rnp_identifier_iterator_t* it,
                                            const char* identifier_type) {
  static const auto fn =
      Resolve<decltype(&rnp_identifier_iterator_create)>("rnp_identifier_iterator_create");
  return fn != nullptr ? fn(ffi, it, identifier_type) : kMissing;
}

// On kMissing `*identifier` is left alone, so a loop over keys has to stop on the result and not
// only on a null identifier.
rnp_result_t rnp_identifier_iterator_next(rnp_identifier_iterator_t it, const char** identifier) {
  static const auto fn =
      Resolve<decltype(&rnp_identifier_iterator_next)>("rnp_identifier_iterator_next");
  return fn != nullptr ? fn(it, identifier) : kMissing;
}

rnp_result_t rnp_identifier_iterator_destroy(rnp_identifier_iterator_t it) {
  static const auto fn =
      Resolve<decltype(&rnp_identifier_iterator_destroy)>("rnp_identifier_iterator_destroy");
  return fn != nullptr ? fn(it) : kMissing;
}

rnp_result_t rnp_locate_key(rnp_ffi_t ffi, const char* identifier_type, const char* identifier,
                            rnp_key_handle_t* key) {
  static const auto fn = Resolve<decltype(&rnp_locate_key)>("rnp_locate_key");
  return fn != nullptr ? fn(ffi, identifier_type, identifier, key) : kMissing;
}

// The answer has two parts: the returned code tells whether the check ran, `*result` what it
// found. On kMissing `*result` is not set.
rnp_result_t rnp_key_is_valid(rnp_key_handle_t key, bool* result) {
  static const auto fn = Resolve<decltype(&rnp_key_is_valid)>("rnp_key_is_valid");
  return fn != nullptr ? fn(key, result) : kMissing;
}

rnp_result_t rnp_key_handle_destroy(rnp_key_handle_t key) {
  static const auto fn = Resolve<decltype(&rnp_key_handle_destroy)>("rnp_key_handle_destroy");
  return fn != nullptr ? fn(key) : kMissing;
}

// When `do_copy` is false the library reads the caller's buffer in place, so the buffer has to
// outlive the input handle.
rnp_result_t rnp_input_from_memory(rnp_input_t* input, const uint8_t buf[], size_t buf_len,
                                   bool do_copy) {
  static const auto fn = Resolve<decltype(&rnp_input_from_memory)>("rnp_input_from_memory");
  return fn != nullptr ? fn(input, buf, buf_len, do_copy) : kMissing;
}

rnp_result_t rnp_input_destroy(rnp_input_t input) {
  static const auto fn = Resolve<decltype(&rnp_input_destroy)>("rnp_input_destroy");
  return fn != nullptr ? fn(input) : kMissing;
}

rnp_result_t rnp_op_verify_detached_create(rnp_op_verify_t* op, rnp_ffi_t ffi, rnp_input_t input,
                                           rnp_input_t signature) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_detached_create)>("rnp_op_verify_detached_create");
  return fn != nullptr ? fn(op, ffi, input, signature) : kMissing;
}

// kMissing differs from RNP_SUCCESS, so an absent library cannot pass for a completed
// verification.
rnp_result_t rnp_op_verify_execute(rnp_op_verify_t op) {
  static const auto fn = Resolve<decltype(&rnp_op_verify_execute)>("rnp_op_verify_execute");
  return fn != nullptr ? fn(op) : kMissing;
}

rnp_result_t rnp_op_verify_get_signature_count(rnp_op_verify_t op, size_t* count) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_get_signature_count)>("rnp_op_verify_get_signature_count");
  return fn != nullptr ? fn(op, count) : kMissing;
}

rnp_result_t rnp_op_verify_get_signature_at(rnp_op_verify_t op, size_t idx,
                                            rnp_op_verify_signature_t* sig) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_get_signature_at)>("rnp_op_verify_get_signature_at");
  return fn != nullptr ? fn(op, idx, sig) : kMissing;
}

// The status of a signature is itself the return value, so kMissing lands in the same place as a
// verdict. Being an error code, it reads as a signature that did not verify.
rnp_result_t rnp_op_verify_signature_get_status(rnp_op_verify_signature_t sig) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_signature_get_status)>("rnp_op_verify_signature_get_status");
  return fn != nullptr ? fn(sig) : kMissing;
}

rnp_result_t rnp_op_verify_signature_get_key(rnp_op_verify_signature_t sig, rnp_key_handle_t* key) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_signature_get_key)>("rnp_op_verify_signature_get_key");
  return fn != nullptr ? fn(sig, key) : kMissing;
}

rnp_result_t rnp_op_verify_signature_get_hash(rnp_op_verify_signature_t sig, char** hash) {
  static const auto fn =
      Resolve<decltype(&rnp_op_verify_signature_get_hash)>("rnp_op_verify_signature_get_hash");
  return fn != nullptr ? fn(sig, hash) : kMissing;
}

rnp_result_t rnp_op_verify_destroy(rnp_op_verify_t op) {
  static const auto fn = Resolve<decltype(&rnp_op_verify_destroy)>("rnp_op_verify_destroy");
  return fn != nullptr ? fn(op) : kMissing;
}

// There is no result to carry kMissing, so without the library the call does nothing; no buffer
// can have come from it then.
void rnp_buffer_destroy(void* ptr) {
  static const auto fn = Resolve<decltype(&rnp_buffer_destroy)>("rnp_buffer_destroy");
  if (fn != nullptr) fn(ptr);
}

}  // extern "C"
