/*
 * Turns environment variables into the agent's settings. Load fills the record and also sets the
 * process-wide structured logger, while Get and LoadTlsFiles read the environment afresh at each
 * call.
 */
#include "settings/config.hpp"

#include <cctype>

#include "logging/structured.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::settings {

Status Config::Load() {
  ROVUDUV_TRACE();
  // Ends the process when the configuration root does not exist, so a Load that returns has a
  // usable path.
  path = CurrentPath();
  LogLevel = Getenv("KESTOR_LOG_LEVEL");
  // The level is parsed in lower case, so the warning about an unknown one shows it so.
  std::string lowered = LogLevel;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto level = logging::ParseLevel(lowered);
  if (!level.ok()) {
    logging::StructuredLog(logging::Level::Warn, level.message());
    logging::StructuredLog(logging::Level::Info, "defaulting log level to INFO");
    logging::SetStructuredLevel(logging::Level::Info);
  } else {
    logging::SetStructuredLevel(*level);
  }
  logging::SetStructuredUnixTime(true);
  return Status::Ok();
}

std::string Config::Get(ConfigKey key) {
  ROVUDUV_TRACE();
  switch (key) {
    case ConfigKey::KestorLogLevel:
      return Getenv("KESTOR_LOG_LEVEL");
    case ConfigKey::KestorDebug:
      return Getenv("KESTOR_DEBUG");
  }
  return {};
}

TlsFiles LoadTlsFiles() {
  return TlsFiles{Getenv("KESTOR_TLS_CERT"), Getenv("KESTOR_TLS_KEY"), Getenv("KESTOR_TLS_CA")};
}

}  // namespace rovuduv::settings
