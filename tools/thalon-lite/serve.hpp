#pragma once

#include <cstdint>
#include <string>

#include "openpgp/signer.hpp"

namespace thalonlite {

struct ServeOptions {
  std::string data_dir;
  std::string address = "127.0.0.1";
  int port = 8080;        // 0: any free port, shown in the "listening on" line
  std::string cert_file;  // both set: HTTPS
  std::string key_file;
  std::string client_ca_file;  // set: every agent presents a certificate from this CA
  // Plain HTTP on an address beyond loopback; refused without it.
  bool insecure_http = false;
  int64_t request_timeout_seconds = 60;  // the whole request, body included
  int64_t interval_seconds = 0;          // > 0: stored as the ping interval
  int64_t resend_after_seconds = 600;
  rovuduv::openpgp::SigningKey::Algorithm key_algorithm =
      rovuduv::openpgp::SigningKey::Algorithm::Ed25519;
};

// True for an address that only this machine can reach: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string& address);

// Runs the server until SIGINT or SIGTERM; returns the process's exit status.
int Serve(const ServeOptions& options);

}  // namespace thalonlite
