#pragma once

#include <string>

#include "base/result.hpp"

namespace rovuduv::settings {

// Settings read from the environment at each call of Config::Get.
enum class ConfigKey { KestorLogLevel, KestorDebug };

// The settings record, built by Load at agent start and again by the endpoint discovery.
struct Config {
  std::string LogLevel;  // raw KESTOR_LOG_LEVEL
  std::string path;      // the configuration root at load time

  // Fills the record and sets the structured logger's level. Never fails.
  Status Load();
  static std::string Get(ConfigKey key);
};

// The agent's TLS files for its calls to Thalon, read from the environment; an unset
// variable leaves its field empty, and with all three empty nothing changes.
struct TlsFiles {
  std::string CertFile;  // KESTOR_TLS_CERT: client certificate (PEM) presented to Thalon
  std::string KeyFile;   // KESTOR_TLS_KEY: its private key (PEM)
  std::string CAFile;    // KESTOR_TLS_CA: CA certificates (PEM) trusted instead of the system's
};
TlsFiles LoadTlsFiles();

}  // namespace rovuduv::settings
