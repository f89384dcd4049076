#include "settings/config.hpp"

#include "logging/structured.hpp"
#include "settings/paths.hpp"

namespace rovuduv::settings {

Status Config::Load() {
  path = CurrentPath();
  LogLevel = Getenv("KESTOR_LOG_LEVEL");
  auto level = logging::ParseLevel(LogLevel);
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
  switch (key) {
    case ConfigKey::KestorLogLevel:
      return Getenv("KESTOR_LOG_LEVEL");
    case ConfigKey::KestorDebug:
      return Getenv("KESTOR_DEBUG");
  }
  return {};
}

}  // namespace rovuduv::settings
