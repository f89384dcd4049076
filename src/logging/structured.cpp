/*
 * Writes log events as single JSON lines to standard error through the current sink, and parses
 * the level names that set the threshold. An event is compared with the process-wide level, built
 * into one line without a lock, and written under a lock shared by all callers. Level and time
 * format are atomics, so they can change while other threads log.
 */
#include "logging/structured.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "logging/sink.hpp"

namespace rovuduv::logging {
namespace {

// At this start value Trace events are dropped until a lower level is set.
std::atomic<int> g_level{static_cast<int>(Level::Debug)};
std::atomic<bool> g_unix_time{false};
std::mutex g_mu;  // serialises whole lines of the structured logger

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::Disabled:
      return "disabled";
    default:
      // NoLevel and numbers without a name are logged with an empty "level" member.
      return "";
  }
}

// The journal priority of an event: below info is debug; an event without a level is info.
Priority PriorityOf(Level level) {
  switch (level) {
    case Level::Warn:
      return Priority::Warning;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic:
      return Priority::Error;
    default:
      return level < Level::Info ? Priority::Debug : Priority::Info;
  }
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"", Level::NoLevel},    {"disabled", Level::Disabled}};
  // Names are tried before numbers, so an empty text returns NoLevel here and lower is never empty
  // below.
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  std::string_view digits = lower;
  // from_chars does not accept a leading plus, so it is taken off first: "+3" gives Error.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // With the plus removed, "+-3" would otherwise parse as -3. A lone "+" leaves no digits, which
  // from_chars reports as an error before front is read.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (lower.front() == '+' && digits.front() == '-')) {
    return MakeError(fmt::format("Unknown Level String: '{}', defaulting to NoLevel", text));
  }
  // Parsing into 64 bits lets "200" reach this message with its value, while a number too large
  // even for 64 bits is refused above as unknown.
  if (n > 127 || n < -128) {
    return MakeError(fmt::format("Out-Of-Bounds Level: '{}', defaulting to NoLevel", n));
  }
  return static_cast<Level>(n);
}

void SetStructuredLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level StructuredLevel() { return static_cast<Level>(g_level.load()); }
void SetStructuredUnixTime(bool unix_time) { g_unix_time.store(unix_time); }

void StructuredLog(Level level, std::string_view message) {
  const int current = g_level.load();
  // Disabled needs its own test: ParseLevel can yield numbers above 7, and an event of level 10
  // would pass the comparison alone.
  if (current == static_cast<int>(Level::Disabled) || static_cast<int>(level) < current) return;
  json::Writer w(json::Escape::None);
  w.BeginObject().Key("level").String(LevelName(level)).Key("time");
  const auto now = std::chrono::system_clock::now();
  if (g_unix_time.load()) {
    w.Int(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  } else {
    // The cast to whole seconds leaves no fraction in the text.
    w.String(json::FormatTime(
        json::InLocalZone(std::chrono::time_point_cast<std::chrono::seconds>(now))));
  }
  w.Key("message").String(message).EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  std::lock_guard lock(g_mu);
  CurrentSink().WriteWithPriority(Stream::Err, PriorityOf(level), line);
}

}  // namespace rovuduv::logging
