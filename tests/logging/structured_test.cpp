/*
 * Checks how level texts are parsed and which JSON line a record becomes. ParseLevel gives either
 * a level or a message that says why the text was refused. StructuredLog reads two shared
 * settings, the lowest level to write and the form of the time, so its test sets both first and
 * clears the capture between steps.
 */
#include "logging/structured.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace rovuduv::logging {
namespace {

TEST(ParseLevel, AcceptedTexts) {
  // Names are taken in capitals too, and the empty text means NoLevel. A number, with or without a
  // sign, counts by its value, so "2" is Warn and "-1" is Trace. 127 and -128, the ends of a
  // signed byte, are the outermost numbers tried here.
  const std::pair<std::string, Level> cases[] = {{"trace", Level::Trace},
                                                 {"DEBUG", Level::Debug},
                                                 {"info", Level::Info},
                                                 {"WARN", Level::Warn},
                                                 {"warn", Level::Warn},
                                                 {"error", Level::Error},
                                                 {"fatal", Level::Fatal},
                                                 {"panic", Level::Panic},
                                                 {"", Level::NoLevel},
                                                 {"disabled", Level::Disabled},
                                                 {"2", Level::Warn},
                                                 {"-1", Level::Trace},
                                                 {"+3", Level::Error},
                                                 {"127", static_cast<Level>(127)},
                                                 {"-128", static_cast<Level>(-128)}};
  for (const auto& [text, level] : cases) {
    auto r = ParseLevel(text);
    // Must stop the test on a refused text, because the next line reads the value.
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, level) << text;
  }
}

TEST(ParseLevel, RefusedTexts) {
  EXPECT_EQ(ParseLevel("verbose").message(),
            "Unknown Level String: 'verbose', defaulting to NoLevel");
  // One past 127: a number out of range gets another message than a word that is no level.
  EXPECT_EQ(ParseLevel("128").message(), "Out-Of-Bounds Level: '128', defaulting to NoLevel");
  EXPECT_FALSE(ParseLevel("1.5").ok());
  EXPECT_FALSE(ParseLevel(" 1").ok());
}

TEST(StructuredLog, LevelFilterAndTimeForms) {
  ScopedCapture cap;
  SetStructuredUnixTime(false);
  SetStructuredLevel(Level::Warn);
  StructuredLog(Level::Info, "dropped");
  StructuredLog(Level::Warn, "kept <&>");
  EXPECT_THAT(
      cap.Err(),
      testing::MatchesRegex(
          R"re(\{"level":"warn","time":"[0-9-]+T[0-9:]+(Z|[+-][0-9:]+)","message":"kept <&>"\}
)re"));
  cap.Clear();
  SetStructuredUnixTime(true);
  StructuredLog(Level::Error, "x");
  // In this form the time is a bare integer without quotes.
  EXPECT_THAT(cap.Err(), testing::MatchesRegex(R"re(\{"level":"error","time":[0-9]+,"message":"x"\}
)re"));
  cap.Clear();
  // As a threshold NoLevel stands above Panic, so it silences even that level, just as Disabled
  // does.
  SetStructuredLevel(Level::NoLevel);
  StructuredLog(Level::Panic, "nothing below no-level");
  SetStructuredLevel(Level::Disabled);
  StructuredLog(Level::Panic, "nothing when disabled");
  EXPECT_EQ(cap.Err(), "");
}

}  // namespace
}  // namespace rovuduv::logging
