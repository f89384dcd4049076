#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "trace/trace.hpp"

namespace rovuduv::trace {

// Where a tracer's lines go. Output gets one whole line (ending in "\n") per call and may be
// called from any thread; it writes the line whole, adding its own head (date and time) if any.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Output(std::string_view line) = 0;
};

// The logger of a tracer made without one: standard output, no prefix, no date or time.
Logger& StandardOutputLogger();

// The number of traced calls entered and not yet left in the whole process: shared by every
// thread, changed and read atomically. Copying a record copies the current count.
class Depth {
 public:
  Depth() = default;
  Depth(const Depth& other) : value_(other.value_.load()) {}
  Depth& operator=(const Depth& other) {
    value_.store(other.value_.load());
    return *this;
  }
  std::atomic<int64_t>& value() { return value_; }

 private:
  std::atomic<int64_t> value_{0};
};

// The settings of one tracer. Empty or zero fields get their defaults when the tracer is made.
struct Options {
  static constexpr int kDefaultSpacesPerIndent = 2;
  static constexpr std::string_view kDefaultEnterMessage = "ENTER: ";
  static constexpr std::string_view kDefaultExitMessage = "EXIT:  ";

  bool DisableTracing = false;
  std::shared_ptr<Logger> CustomLogger;  // none: StandardOutputLogger()
  bool DisableDepthValue = false;
  bool DisableNesting = false;  // sets SpacesPerIndent to 0
  int SpacesPerIndent = 0;      // 0: kDefaultSpacesPerIndent
  std::string EnterMessage;     // empty: kDefaultEnterMessage
  std::string ExitMessage;      // empty: kDefaultExitMessage
  Depth currentDepth;
};

// Makes a tracer from `options`; both functions share one copy of the options, the depth
// included. A tracer with DisableTracing set writes nothing and returns empty text.
Pair newTrace(Options options);

// What stops the process when a return line has no entry line.
inline constexpr std::string_view kNegativeDepth = "Depth is negative! Should never happen!";

}  // namespace rovuduv::trace
