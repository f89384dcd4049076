// The HTTP library brings some twenty libraries of its own (TLS, IDN, Kerberos, LDAP, SSH and
// more) that the dynamic loader would map and relocate before the agent's first line runs. The
// program is therefore not linked against it: it is loaded with dlopen (by InitHttp, which
// `launch` calls while it waits for the host probe's sudo, or at the first call otherwise),
// and the functions the agent calls are defined here with the library's own declarations,
// each handing over to the library's function.
#define CURL_DISABLE_TYPECHECK 1  // the checking macros would rewrite the definitions below
#include <cstdarg>

#include <curl/curl.h>

#include "base/dynamic_library.hpp"

namespace rovuduv::control {
namespace {

constexpr char kCurl[] = "libcurl.so.4";

template <typename F>
F Resolve(const char* name) {
  return SharedLibrary<kCurl>().Symbol<F>(name);
}

}  // namespace

}  // namespace rovuduv::control

using rovuduv::control::Resolve;

extern "C" {

CURLcode curl_global_init(long flags) {
  static const auto fn = Resolve<decltype(&curl_global_init)>("curl_global_init");
  return fn != nullptr ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  static const auto fn = Resolve<decltype(&curl_easy_init)>("curl_easy_init");
  return fn != nullptr ? fn() : nullptr;
}

// Every option's value is a long, a pointer (object or function) or a curl_off_t, told apart
// by the option's number range, as the library itself reads them.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  static const auto fn = Resolve<decltype(&curl_easy_setopt)>("curl_easy_setopt");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = fn(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = fn(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto fn = Resolve<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode rc = fn(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  static const auto fn = Resolve<decltype(&curl_easy_perform)>("curl_easy_perform");
  return fn != nullptr ? fn(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
  static const auto fn = Resolve<decltype(&curl_easy_reset)>("curl_easy_reset");
  if (fn != nullptr) fn(curl);
}

void curl_easy_cleanup(CURL* curl) {
  static const auto fn = Resolve<decltype(&curl_easy_cleanup)>("curl_easy_cleanup");
  if (fn != nullptr) fn(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  static const auto fn = Resolve<decltype(&curl_easy_strerror)>("curl_easy_strerror");
  return fn != nullptr ? fn(code) : "the HTTP library (libcurl.so.4) cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  static const auto fn = Resolve<decltype(&curl_slist_append)>("curl_slist_append");
  return fn != nullptr ? fn(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  static const auto fn = Resolve<decltype(&curl_slist_free_all)>("curl_slist_free_all");
  if (fn != nullptr) fn(list);
}

void curl_free(void* p) {
  static const auto fn = Resolve<decltype(&curl_free)>("curl_free");
  if (fn != nullptr) fn(p);
}

CURLU* curl_url() {
  static const auto fn = Resolve<decltype(&curl_url)>("curl_url");
  return fn != nullptr ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  static const auto fn = Resolve<decltype(&curl_url_cleanup)>("curl_url_cleanup");
  if (fn != nullptr) fn(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  static const auto fn = Resolve<decltype(&curl_url_set)>("curl_url_set");
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  static const auto fn = Resolve<decltype(&curl_url_get)>("curl_url_get");
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  static const auto fn = Resolve<decltype(&curl_url_strerror)>("curl_url_strerror");
  return fn != nullptr ? fn(code) : "the HTTP library (libcurl.so.4) cannot be loaded";
}

}  // extern "C"
