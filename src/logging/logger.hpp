#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "logging/sink.hpp"

namespace rovuduv::logging {

// A line logger: "YYYY/MM/DD HH:MM:SS.uuuuuu " in UTC, the prefix, the message, and a
// newline when the message has none. Each line is written whole under the logger's lock, with
// the priority of the logger's level.
class LineLogger {
 public:
  LineLogger(std::string prefix, Stream stream, Priority priority)
      : prefix_(std::move(prefix)), stream_(stream), priority_(priority) {}

  void Print(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  const std::string prefix_;
  const Stream stream_;
  const Priority priority_;
  std::mutex mu_;  // serialises whole lines of this logger
};

// One family of four loggers (KESTOR for the runtime, KODO for the package-tool support).
struct Family {
  LineLogger Info;
  LineLogger Warning;
  LineLogger Error;
  LineLogger Debug;
};

Family& Kestor();
Family& Kodo();

// The plain logger: standard error, local "YYYY/MM/DD HH:MM:SS ", no prefix. Its lines have
// no level of their own; the journal takes them as info unless the caller says otherwise (a
// warning, or the error that ends the process).
class PlainLogger {
 public:
  void Print(std::string_view message) { Print(Priority::Info, message); }
  void Print(Priority priority, std::string_view message);
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(Priority::Info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void PrintfAt(Priority priority, fmt::format_string<Args...> format, Args&&... args) {
    Print(priority, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
};
PlainLogger& Plain();

// CheckErr: when `error` is set, prints "%s\n" with the error (empty message) or
// "%s - %s\n" with the message and the error on the family's error logger, and exits 1.
void CheckErr(Family& family, const Status& status, std::string_view message);
void CheckErr(Family& family, const Error* error, std::string_view message);
// RaiseErr: prints the message on the family's error logger and exits 1.
[[noreturn]] void RaiseErr(Family& family, std::string_view message);

// KODO Debug: prints "%s\n" with the message on the KODO debug logger when KODO_DEBUG is set.
bool KodoDebugEnabled();
void KodoDebug(std::string_view message);
template <class... Args>
void KodoDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (KodoDebugEnabled()) KodoDebug(fmt::format(format, std::forward<Args>(args)...));
}

// Formats the UTC line stamp "YYYY/MM/DD HH:MM:SS.uuuuuu" (exposed for tests).
std::string UtcStamp();

}  // namespace rovuduv::logging
