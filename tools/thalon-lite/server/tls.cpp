/*
 * Sets up TLS for the server with OpenSSL and reads host names from a client's certificate.
 * MakeServerContext loads the certificate chain and key, checks that they match, and asks clients
 * for certificates when a client CA is configured. CertificateHosts works on a session whose
 * handshake is done and gives names only when verification succeeded. Setup failures go through
 * TlsErrorText, which works on the calling thread's OpenSSL error queue.
 */
#include "server/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace thalonlite::server {
namespace {

using rovuduv::MakeError;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// OpenSSL allocates the UTF-8 buffer, so it is copied and then released with OPENSSL_free. A
// negative length means the conversion failed, and the result is then empty. Passing the length
// keeps embedded NUL bytes instead of cutting the name short there.
std::string Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::string TlsErrorText() {
  // Takes the oldest queued error, then empties the queue so that a later call does not report
  // leftovers of this failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Null when the library has no text for the reason; the longer form in buf then serves.
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : buf;
}

rovuduv::Result<TlsContext> MakeServerContext(const TlsFiles& files) {
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return MakeError(fmt::format("cannot set up TLS: {}", TlsErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1) {
    return MakeError(fmt::format("cannot use certificate {}: {}", files.cert, TlsErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return MakeError(fmt::format("cannot use key {}: {}", files.key, TlsErrorText()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return MakeError(fmt::format("key {} does not belong to certificate {}: {}", files.key,
                                 files.cert, TlsErrorText()));
  }
  if (!files.client_ca.empty()) {
    // The CA file is read twice: here as the trust anchors for checking client certificates, below
    // for the CA names sent to clients so that they can pick a fitting certificate.
    if (SSL_CTX_load_verify_locations(ctx.get(), files.client_ca.c_str(), nullptr) != 1) {
      return MakeError(fmt::format("cannot use client CA {}: {}", files.client_ca, TlsErrorText()));
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca.c_str());
    if (names == nullptr) {
      return MakeError(fmt::format("cannot use client CA {}: {}", files.client_ca, TlsErrorText()));
    }
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Without the second flag a client that sends no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions keep the verified certificate; they need a context of their own.
    static const unsigned char kSessionContext[] = "thalon-lite";
    // The minus one leaves out the terminating NUL, so the context is 11 bytes long.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

std::vector<std::string> CertificateHosts(const SSL* ssl) {
  std::vector<std::string> out;
  // The verify result is also X509_V_OK when the peer sent no certificate, so the null check below
  // is needed too.
  if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return out;
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return out;
  if (X509_NAME* subject = X509_get_subject_name(cert)) {
    // Each search starts after the index given, so -1 begins at the first entry; a negative result
    // ends the loop.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
      std::string cn = Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
      if (!cn.empty()) out.push_back(Lower(cn));
    }
  }
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    constexpr std::string_view kPrefix = "urn:uuid:";
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_URI) continue;
      const std::string uri = Lower(Text(name->d.uniformResourceIdentifier));
      // The strict size test drops a bare prefix. As the text is already in lower case,
      // "URN:UUID:AB12" gives "ab12".
      if (uri.size() > kPrefix.size() && uri.compare(0, kPrefix.size(), kPrefix) == 0) {
        out.push_back(uri.substr(kPrefix.size()));
      }
    }
    GENERAL_NAMES_free(names);
  }
  return out;
}

}  // namespace thalonlite::server
