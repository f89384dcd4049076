/*
 * Checks the lines that the ROVUDUV_TRACE macros write as functions are entered and left. Small
 * traced functions call one another while a LineList collects the output for comparison. The
 * installed tracer is shared state, threads included, so each test installs its own through
 * ScopedTracer, whose destructor removes it again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "trace/trace.hpp"
#include "trace/tracer.hpp"
#include "trace_test_util.hpp"

namespace rovuduv::trace {
namespace {

using test::LineList;
using test::ScopedTracer;

Pair Capturing(const std::shared_ptr<LineList>& lines) {
  Options o;
  o.CustomLogger = lines;
  return newTrace(o);
}

int inner(int x) {
  ROVUDUV_TRACE();
  return x + 1;
}

int outer(int x) {
  ROVUDUV_TRACE();
  return inner(x) * 2;
}

Status failing() {
  ROVUDUV_TRACE();
  return MakeError("cannot do it");
}

void throwing() {
  ROVUDUV_TRACE();
  throw std::runtime_error("boom");
}

// Meets both ways of failing under one traced caller. The exception is caught here so that
// failing() can follow, and its line at depth 1 shows that unwinding through throwing() brought
// the depth back down.
void callsFailing() {
  ROVUDUV_TRACE();
  try {
    throwing();
  } catch (const std::runtime_error&) {
  }
  static_cast<void>(failing());
}

TEST(ScopeTest, NestedOperationsWriteBalancedLines) {
  auto lines = std::make_shared<LineList>();
  ScopedTracer tracer(Capturing(lines));
  EXPECT_EQ(outer(1), 4);
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{
                                "[ 0]ENTER: outer\n",
                                "[ 1]  ENTER: inner\n",
                                "[ 1]  EXIT:  inner\n",
                                "[ 0]EXIT:  outer\n",
                            }));
}

// A call operator that carries out the operation `run`, and a variant of `sendResult`.
struct Runner {
  int operator()(int x) const {
    ROVUDUV_TRACE_AS("run");
    return inner(x);
  }
};

void sendResultFromFile() { ROVUDUV_TRACE_AS("sendResult"); }

// The lines carry the text given to ROVUDUV_TRACE_AS instead of the C++ function name. Nesting is
// unaffected: inner still appears one level below run.
TEST(ScopeTest, OperationCarriedOutUnderAnotherNameIsTracedUnderItsOwn) {
  auto lines = std::make_shared<LineList>();
  ScopedTracer tracer(Capturing(lines));
  EXPECT_EQ(Runner()(1), 2);
  sendResultFromFile();
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{
                                "[ 0]ENTER: run\n",
                                "[ 1]  ENTER: inner\n",
                                "[ 1]  EXIT:  inner\n",
                                "[ 0]EXIT:  run\n",
                                "[ 0]ENTER: sendResult\n",
                                "[ 0]EXIT:  sendResult\n",
                            }));
}

TEST(ScopeTest, ErrorsAndExceptionsStillWriteTheReturnLine) {
  auto lines = std::make_shared<LineList>();
  ScopedTracer tracer(Capturing(lines));
  callsFailing();
  EXPECT_THROW(throwing(), std::runtime_error);
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{
                                "[ 0]ENTER: callsFailing\n",
                                "[ 1]  ENTER: throwing\n",
                                "[ 1]  EXIT:  throwing\n",
                                "[ 1]  ENTER: failing\n",
                                "[ 1]  EXIT:  failing\n",
                                "[ 0]EXIT:  callsFailing\n",
                                "[ 0]ENTER: throwing\n",
                                "[ 0]EXIT:  throwing\n",
                            }));
}

TEST(ScopeTest, LeavesThroughTheTracerItEnteredWith) {
  auto first = std::make_shared<LineList>();
  auto second = std::make_shared<LineList>();
  ScopedTracer keep(Capturing(first));
  {
    struct Swap {
      std::shared_ptr<LineList> to;
      // Replaces the installed tracer while op is still open, so the scope in op has to hold on to
      // the one it entered with. Looking the tracer up again on return would send the EXIT line to
      // second.
      void operator()() const { Install(Capturing(to)); }
    };
    auto op = [&] {
      // Runs as a traced operation that replaces the tracer before it returns.
      ROVUDUV_TRACE();
      Swap{second}();
    };
    op();
  }
  ASSERT_EQ(first->lines().size(), 2u);
  // Checks the label alone, as the name a compiler gives a lambda's call operator varies.
  EXPECT_NE(first->lines()[1].find("EXIT:  "), std::string::npos);
  EXPECT_TRUE(second->lines().empty());
}

TEST(ScopeTest, NothingRunsWhileTheInstalledTracerIsOff) {
  int calls = 0;
  // Filled by position: exit, enter, then the enabled flag. Both functions count their calls, so
  // use of either one despite the flag would show.
  Pair off{[&](const std::string&) { ++calls; },
           [&](const std::source_location&, const std::optional<std::string>&) {
             ++calls;
             return std::string("x");
           },
           false};
  {
    ScopedTracer tracer(std::move(off));
    EXPECT_EQ(outer(2), 6);
    EXPECT_THROW(throwing(), std::runtime_error);
  }
  EXPECT_EQ(calls, 0);
  // And with no tracer at all.
  EXPECT_EQ(outer(2), 6);
}

TEST(ScopeTest, ThreadsShareOneDepthAndNeverMixLines) {
  auto lines = std::make_shared<LineList>();
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  {
    ScopedTracer tracer(Capturing(lines));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([] {
        for (int j = 0; j < kCalls; ++j) outer(j);
      });
    }
    for (auto& t : threads) t.join();
    // Every call has returned: the shared depth is back at 0.
    outer(0);
  }
  const auto got = lines->lines();
  // Each outer call writes four lines, so 4 threads times 200 calls give 3200, and the final call
  // brings the total to 3204.
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kCalls * 4 + 4));
  for (const auto& line : got) {
    ASSERT_EQ(line.front(), '[') << line;
    // The first newline must also be the last character, so two lines run together would fail
    // here.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    // Neither the depth field nor the indentation holds an E, so this finds the start of the
    // label. The depth is left unchecked because it depends on how the threads interleave.
    const size_t label = line.find("E");
    ASSERT_NE(label, std::string::npos) << line;
    const std::string rest = line.substr(label);
    EXPECT_TRUE(rest == "ENTER: outer\n" || rest == "ENTER: inner\n" || rest == "EXIT:  outer\n" ||
                rest == "EXIT:  inner\n")
        << line;
  }
  EXPECT_EQ(got[got.size() - 4], "[ 0]ENTER: outer\n");
  EXPECT_EQ(got.back(), "[ 0]EXIT:  outer\n");
}

}  // namespace
}  // namespace rovuduv::trace
