#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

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

// Reads an RFC 3339 time ("2024-05-06T12:00:00.5+01:00", "...Z") with up to nine digits of
// fraction, keeping the offset it was written with. The inverse of FormatTime.
Result<ZonedTime> ParseRfc3339(std::string_view s);

// Where a streaming producer hands its text on, piece by piece.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view piece) = 0;
};

// A sink that collects everything into one text.
class StringSink : public Sink {
 public:
  void Write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

// A streaming compact JSON writer. Members and elements appear in the order written; the
// writer adds the commas and colons. Misuse (a value without a key inside an object) is a
// programming error and is not checked in release builds.
//
// Without a sink the text is kept whole (str, Take). With one, the writer holds at most about
// kSpillAt bytes, long strings included, and hands the rest to the sink as it goes; Flush
// hands on what is still held.
class Writer {
 public:
  static constexpr size_t kSpillAt = size_t{64} * 1024;

  explicit Writer(Escape escape) : escape_(escape) {}
  Writer(Escape escape, Sink& sink) : escape_(escape), sink_(&sink) {}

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
  // Hands what is held to the sink (nothing without one).
  void Flush();

 private:
  void Separate();
  // Hands the held text on once it reaches kSpillAt (with a sink).
  void Spill();

  std::string out_;
  Escape escape_;
  Sink* sink_ = nullptr;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Re-indents JSON that arrives in pieces, as Reindent does for a whole text, handing the
// result to `out` as it goes. Holds the nesting stack, a scalar token (at most kMaxScalar
// bytes) and at most about 64 KiB of output; a string of any length passes through. Write
// after a refusal does nothing; Finish tells whether the whole input was one valid JSON
// value and hands on the rest. Containers nest at most 10000 deep.
class Reindenter : public Sink {
 public:
  static constexpr size_t kMaxScalar = 4096;

  explicit Reindenter(Sink& out, std::string_view prefix = "", std::string_view indent = "  ")
      : out_(out), prefix_(prefix), indent_(indent) {}
  void Write(std::string_view piece) override;
  bool Finish();

  // Whether `in` is one valid JSON value (within the depth limit), at no cost in output.
  static bool Valid(std::string_view in);

 private:
  enum class Want { Value, KeyOrEnd, Key, Colon, CommaOrEnd, ValueOrEnd, Done };
  enum class Lex { Between, String, Escape, Unicode, Scalar };
  bool Byte(char c);
  bool EndScalar();
  bool Structural(char c);
  void OpenLine();
  void AfterValue();
  void Newline(size_t depth);
  void Emit(char c);
  void Emit(std::string_view s);

  Sink& out_;
  std::string prefix_;
  std::string indent_;
  std::string buf_;
  std::string scalar_;
  std::string stack_;  // '{' or '['
  Want want_ = Want::Value;
  Lex lex_ = Lex::Between;
  bool stringIsKey_ = false;
  int hexLeft_ = 0;
  bool failed_ = false;
  bool checkOnly_ = false;  // nothing is written (Valid)
};

// Re-indents compact or spaced JSON: each member and element on its own line, `indent` per
// level after `prefix`, "key": value, empty objects and arrays as {} and [], strings and
// numbers unchanged, no line feed after the last closing bracket. Returns false when `in` is
// not one valid JSON value.
bool Reindent(std::string_view in, std::string& out, std::string_view prefix = "",
              std::string_view indent = "  ");

}  // namespace rovuduv::json
