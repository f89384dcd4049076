/*
 * Exercises the Pair that newTrace builds from Options, calling enter and exit directly without
 * the scope macros. enter writes a line and returns its text, which the caller hands back to exit.
 * The depth lives in the tracer, so calls must be paired and closed in reverse order. Output is
 * read from a LineList or, where no logger is set, from captured standard output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "trace/tracer.hpp"
#include "trace_test_util.hpp"

namespace rovuduv::trace {
namespace {

using test::LineList;

// source_location::current() is evaluated here, so the tracer sees this function's name, and that
// is what $FN becomes in the message.
std::string Load(const Pair& tracer, const std::string& message) {
  return tracer.enter(std::source_location::current(), message);
}

// The empty braces make an empty optional, in which case the text falls back to the function's
// name.
std::string peekJob(const Pair& tracer) {
  return tracer.enter(std::source_location::current(), {});
}

TEST(TracerTest, EntryAndReturnLinesWithDefaults) {
  auto lines = std::make_shared<LineList>();
  Options o;
  o.CustomLogger = lines;
  Pair t = newTrace(o);
  const std::string outer = peekJob(t);
  const std::string inner = Load(t, "step $FN done, $FN again");
  t.exit(inner);
  t.exit(outer);
  EXPECT_EQ(outer, "peekJob");
  EXPECT_EQ(inner, "step Load done, Load again");
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{
                                "[ 0]ENTER: peekJob\n",
                                "[ 1]  ENTER: step Load done, Load again\n",
                                "[ 1]  EXIT:  step Load done, Load again\n",
                                "[ 0]EXIT:  peekJob\n",
                            }));
}

struct LayoutCase {
  // Used as the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool disableDepthValue;
  bool disableNesting;
  // 0 selects the default of two spaces per level, as the NoDepthValue case shows.
  int spaces;
  // An empty label selects the default. The default exit label ends in two spaces, which lines its
  // text up with the text after "ENTER: ".
  const char* enterLabel;
  const char* exitLabel;
  std::vector<std::string> want;  // enter at depth 0, enter at 1, exit at 1, exit at 0
};

class TracerLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TracerLayoutTest, IndentsByDepth) {
  const LayoutCase& c = GetParam();
  auto lines = std::make_shared<LineList>();
  Options o;
  o.CustomLogger = lines;
  o.DisableDepthValue = c.disableDepthValue;
  o.DisableNesting = c.disableNesting;
  o.SpacesPerIndent = c.spaces;
  o.EnterMessage = c.enterLabel;
  o.ExitMessage = c.exitLabel;
  Pair t = newTrace(o);
  const std::string a = t.enter(std::source_location::current(), "a");
  const std::string b = t.enter(std::source_location::current(), "b");
  t.exit(b);
  t.exit(a);
  EXPECT_EQ(lines->lines(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TracerLayoutTest,
    ::testing::Values(LayoutCase{"NoNesting",
                                 false,
                                 true,
                                 5,
                                 "",
                                 "",
                                 {"[ 0]ENTER: a\n", "[ 1]ENTER: b\n", "[ 1]EXIT:  b\n",
                                  "[ 0]EXIT:  a\n"}},
                      LayoutCase{"NoDepthValue",
                                 true,
                                 false,
                                 0,
                                 "",
                                 "",
                                 {"ENTER: a\n", "  ENTER: b\n", "  EXIT:  b\n", "EXIT:  a\n"}},
                      LayoutCase{"Neither",
                                 true,
                                 true,
                                 0,
                                 "",
                                 "",
                                 {"ENTER: a\n", "ENTER: b\n", "EXIT:  b\n", "EXIT:  a\n"}},
                      LayoutCase{"OwnLabelsAndSpaces",
                                 false,
                                 false,
                                 3,
                                 "-> ",
                                 "<- ",
                                 {"[ 0]-> a\n", "[ 1]   -> b\n", "[ 1]   <- b\n", "[ 0]<- a\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TracerTest, DepthFieldIsTwoWideAndGrowsPastNinetyNine) {
  auto lines = std::make_shared<LineList>();
  Options o;
  o.CustomLogger = lines;
  // One space per level makes the indentation equal to the depth, so the expected lines can be
  // built from the index.
  o.SpacesPerIndent = 1;
  Pair t = newTrace(o);
  std::vector<std::string> texts;
  // Depths 0 to 100 give 101 entries and, with the returns, 202 lines. So got[100] is the deepest
  // entry and got[101] its return.
  for (int i = 0; i <= 100; ++i) texts.push_back(t.enter(std::source_location::current(), "x"));
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) t.exit(*it);
  const auto got = lines->lines();
  ASSERT_EQ(got.size(), 202u);
  EXPECT_EQ(got[9], "[ 9]" + std::string(9, ' ') + "ENTER: x\n");
  EXPECT_EQ(got[10], "[10]" + std::string(10, ' ') + "ENTER: x\n");
  EXPECT_EQ(got[100], "[100]" + std::string(100, ' ') + "ENTER: x\n");
  EXPECT_EQ(got[101], "[100]" + std::string(100, ' ') + "EXIT:  x\n");
  EXPECT_EQ(got.back(), "[ 0]EXIT:  x\n");
}

TEST(TracerTest, WithoutLoggerWritesBareLinesToStandardOutput) {
  logging::ScopedCapture capture;
  Pair t = newTrace(Options{});
  t.exit(peekJob(t));
  EXPECT_EQ(capture.Out(), "[ 0]ENTER: peekJob\n[ 0]EXIT:  peekJob\n");
  EXPECT_EQ(capture.Err(), "");
}

TEST(TracerTest, DisabledTracerWritesNothingAndReturnsEmptyText) {
  logging::ScopedCapture capture;
  auto lines = std::make_shared<LineList>();
  Options o;
  // Tracing is turned off although a logger is set, so the empty list shows that the switch wins.
  o.DisableTracing = true;
  o.CustomLogger = lines;
  Pair t = newTrace(o);
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.enter(std::source_location::current(), "x"), "");
  t.exit("x");
  // With tracing on, an exit without an entry ends the process, as the death test below shows.
  t.exit("unbalanced is harmless when off");
  EXPECT_TRUE(lines->lines().empty());
  EXPECT_EQ(capture.Out(), "");
}

TEST(TracerDeathTest, ReturnWithoutEntryStopsTheProcess) {
  auto lines = std::make_shared<LineList>();
  Options o;
  o.CustomLogger = lines;
  Pair t = newTrace(o);
  // EXPECT_DEATH runs the statement in a child process and matches its standard error against the
  // text, so the depth falling below 0 there leaves this process running.
  EXPECT_DEATH(t.exit("x"), "Depth is negative! Should never happen!");
}

}  // namespace
}  // namespace rovuduv::trace
