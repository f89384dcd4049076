/*
 * Checks how KESTOR_LOG_LEVEL reaches the structured logger through Load, and that Get looks at
 * the environment live. The environment and the logger's level are shared by the whole process, so
 * the tests set what they rely on first and unset the variables at their end.
 */
#include "settings/config.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/structured.hpp"

namespace rovuduv::settings {
namespace {

TEST(Config, LoadSetsTheStructuredLevel) {
  logging::ScopedCapture cap;
  setenv("KESTOR_LOG_LEVEL", "WARN", 1);
  Config cfg;
  ASSERT_TRUE(cfg.Load().ok());
  EXPECT_EQ(cfg.LogLevel, "WARN");
  EXPECT_FALSE(cfg.path.empty());
  EXPECT_EQ(logging::StructuredLevel(), logging::Level::Warn);
  EXPECT_EQ(cap.Err(), "");
  unsetenv("KESTOR_LOG_LEVEL");
}

// The level text is parsed in lower case: the warning names it in lower case, whatever the
// case it was given in.
TEST(Config, UnknownLevelWarnsAndDefaultsToInfo) {
  for (const char* given : {"verbose", "VERBOSE", "Verbose"}) {
    logging::ScopedCapture cap;
    // Starting from Debug makes the later Info the work of Load, not a level left over from
    // before.
    logging::SetStructuredLevel(logging::Level::Debug);
    setenv("KESTOR_LOG_LEVEL", given, 1);
    Config cfg;
    ASSERT_TRUE(cfg.Load().ok());
    // The field keeps the spelling as given, "VERBOSE" for instance, while the warning shows
    // 'verbose'.
    EXPECT_EQ(cfg.LogLevel, given);
    EXPECT_EQ(logging::StructuredLevel(), logging::Level::Info);
    // MatchesRegex must match the entire text, so exactly these two lines may appear; a fresh
    // capture per round keeps them apart.
    EXPECT_THAT(
        cap.Err(),
        testing::MatchesRegex(
            R"re(\{"level":"warn","time":.*,"message":"Unknown Level String: 'verbose', defaulting to NoLevel"\}
\{"level":"info","time":.*,"message":"defaulting log level to INFO"\}
)re")) << given;
  }
  unsetenv("KESTOR_LOG_LEVEL");
}

TEST(Config, GetReadsTheEnvironmentAtEachCall) {
  unsetenv("KESTOR_DEBUG");
  EXPECT_EQ(Config::Get(ConfigKey::KestorDebug), "");
  setenv("KESTOR_DEBUG", "1", 1);
  EXPECT_EQ(Config::Get(ConfigKey::KestorDebug), "1");
  unsetenv("KESTOR_DEBUG");
  setenv("KESTOR_LOG_LEVEL", "info", 1);
  EXPECT_EQ(Config::Get(ConfigKey::KestorLogLevel), "info");
  unsetenv("KESTOR_LOG_LEVEL");
}

}  // namespace
}  // namespace rovuduv::settings
