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

}  // namespace rovuduv::settings
