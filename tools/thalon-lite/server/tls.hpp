#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace thalonlite::server {

struct TlsFiles {
  std::string cert;       // the server's certificate chain (PEM)
  std::string key;        // its private key (PEM)
  std::string client_ca;  // set: every client must present a certificate issued by this CA
};

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A server context for TLS 1.2 and later from `files`; the error names the file and the
// library's reason.
rovuduv::Result<TlsContext> MakeServerContext(const TlsFiles& files);

// The host UUIDs that the verified client certificate of `ssl` names, in lower case: its
// subject's common name, and each subject alternative name of the form "urn:uuid:<uuid>".
// Empty when the peer presented no certificate or it did not verify.
std::vector<std::string> CertificateHosts(const SSL* ssl);

// The library's text for the last error on this thread's queue (which it then clears).
std::string TlsErrorText();

}  // namespace thalonlite::server
