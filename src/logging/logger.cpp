/*
 * Builds stamped log text and hands it to the current sink, through two families of loggers with
 * UTC stamps and prefixes or a plain logger in local time. A message is first finished into text
 * that ends in a newline, and only then is the logger's lock taken for the write. The error
 * helpers print through a family's error logger and end the process.
 */
#include "logging/logger.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace rovuduv::logging {
namespace {

std::string WithNewline(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string UtcStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Cutting to whole seconds first leaves a remainder of 0 to 999999 microseconds, which fits the
  // six-digit field.
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void LineLogger::Print(std::string_view message) {
  std::string line = UtcStamp();
  line.push_back(' ');
  line += prefix_;
  line += message;
  line = WithNewline(std::move(line));
  // Each logger has its own lock, so this orders lines of one logger but not those of different
  // loggers. The stamp is taken before the lock, so two threads can write in the opposite order of
  // their stamps.
  std::lock_guard lock(mu_);
  CurrentSink().WriteWithPriority(stream_, priority_, line);
}

Family& Kestor() {
  // Built on the first call, so the loggers are ready even for code that runs before main.
  static Family family{{"KESTOR INFO: ", Stream::Out, Priority::Info},
                       {"KESTOR WARNING: ", Stream::Out, Priority::Warning},
                       {"KESTOR ERROR: ", Stream::Err, Priority::Error},
                       {"KESTOR DEBUG: ", Stream::Out, Priority::Debug}};
  return family;
}

Family& Kodo() {
  static Family family{{"KODO INFO: ", Stream::Out, Priority::Info},
                       {"KODO WARNING: ", Stream::Out, Priority::Warning},
                       {"KODO ERROR: ", Stream::Err, Priority::Error},
                       {"KODO DEBUG: ", Stream::Out, Priority::Debug}};
  return family;
}

void PlainLogger::Print(Priority priority, std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  line = WithNewline(std::move(line));
  std::lock_guard lock(mu_);
  CurrentSink().WriteWithPriority(Stream::Err, priority, line);
}

PlainLogger& Plain() {
  static PlainLogger logger;
  return logger;
}

void CheckErr(Family& family, const Error* error, std::string_view message) {
  if (error == nullptr) return;
  if (message.empty()) {
    family.Error.Printf("{}\n", error->message);
  } else {
    family.Error.Printf("{} - {}\n", message, error->message);
  }
  ExitProcess(1);
}

void CheckErr(Family& family, const Status& status, std::string_view message) {
  if (status.ok()) return;
  CheckErr(family, &status.error(), message);
}

void RaiseErr(Family& family, std::string_view message) {
  family.Error.Print(message);
  ExitProcess(1);
}

bool KodoDebugEnabled() {
  const char* v = std::getenv("KODO_DEBUG");
  // A variable that is set but empty counts as off.
  return v != nullptr && *v != '\0';
}

void KodoDebug(std::string_view message) {
  // KodoDebugf tests this too, to save the formatting; the test here covers direct callers.
  if (!KodoDebugEnabled()) return;
  Kodo().Debug.Printf("{}\n", message);
}

}  // namespace rovuduv::logging
