#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovuduv::json {

// Whether "<", ">" and "&" are written as \u003c, \u003e and \u0026. Stored job files, the
// signed canonical text and the host facts use Html; request bodies use None.
enum class Escape { Html, None };

// Appends `s` as a quoted JSON string: \" \\ \n \r \t, other control characters as
// \u00xx (lower-case hex), U+2028/U+2029 as \u2028/\u2029, each byte that is not part of
// valid UTF-8 as \ufffd, and with Escape::Html also < > & as \u003c \u003e \u0026.
void AppendString(std::string& out, std::string_view s, Escape escape);

// Appends the escaped content of a JSON string that arrives in pieces, without the quotes:
// the same bytes as AppendString over the whole text (each piece's unfinished UTF-8
// sequence is held back until the next piece shows how it ends). Holds at most 3 bytes.
class StringEncoder {
 public:
  explicit StringEncoder(Escape escape) : escape_(escape) {}
  void Append(std::string& out, std::string_view piece);
  // Appends what is still held; the encoder is then ready for a new string.
  void Finish(std::string& out);

 private:
  Escape escape_;
  std::string held_;
};

// Shortest text that reads back as the same double ("16", "1.5", "1e+21", "-1").
std::string FormatDouble(double value);

// A point in time together with the UTC offset (seconds east) it is shown in. Whole seconds
// and nanoseconds are kept apart so that the zero time (year 1) is representable.
struct ZonedTime {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;  // 0 to 999999999
  int offset_seconds = 0;

  static ZonedTime FromUtc(std::chrono::sys_time<std::chrono::nanoseconds> t, int offset_seconds);
  bool operator==(const ZonedTime&) const = default;
};

// The zero time: year 1, January 1, 00:00:00 UTC.
ZonedTime ZeroTime();
// `t` in the host's local zone.
ZonedTime InLocalZone(std::chrono::sys_time<std::chrono::nanoseconds> t);

// RFC 3339 text: fraction trimmed of trailing zeros (none when zero), "Z" for a zero offset,
// else "+hh:mm" / "-hh:mm". The zero time gives "0001-01-01T00:00:00Z".
std::string FormatTime(const ZonedTime& t);

// A streaming compact JSON writer. Members and elements appear in the order written; the
// writer adds the commas and colons. Misuse (a value without a key inside an object) is a
// programming error and is not checked in release builds.
class Writer {
 public:
  explicit Writer(Escape escape) : escape_(escape) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  Writer& Time(const ZonedTime& value);
  // Inserts an already encoded JSON value as it is.
  Writer& Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  Escape escape_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Re-indents compact or spaced JSON: each member and element on its own line, `indent` per
// level after `prefix`, "key": value, empty objects and arrays as {} and [], strings and
// numbers unchanged, no line feed after the last closing bracket. Returns false when `in` is
// not one valid JSON value.
bool Reindent(std::string_view in, std::string& out, std::string_view prefix = "",
              std::string_view indent = "  ");

}  // namespace rovuduv::json
