#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eventtypes/event.hpp"
#include "eventtypes/scan.hpp"
#include "json/tokenizer.hpp"
#include "json/writer.hpp"

namespace rovuduv::eventtypes {
namespace {

// How much of a string's input is decoded at once: what an encoder holds ahead of its
// reader is at most this, three times over when every byte is replaced.
constexpr size_t kPiece = size_t{64} * 1024;

// A 64-bit floating value as JSON: the shortest digits that read back as the same value, in
// plain notation from 1e-6 up to 1e21 and in exponent notation outside ("1e-7", "1e+21").
void AppendDouble(std::string& out, double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    auto n = static_cast<size_t>(r.ptr - buf);
    // A negative exponent loses its leading zero: "1e-07" is written "1e-7".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// A number of "info" as its 64-bit floating value, except an integer that such a value
// cannot hold exactly: that one keeps the digits posted.
void AppendNumber(std::string& out, std::string_view text) {
  const bool negative = text.front() == '-';
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range here is a value too small for a double (too large ones were refused).
  if (r.ec == std::errc::result_out_of_range) value = negative ? -0.0 : 0.0;
  const bool integer = text.find_first_of(".eE") == std::string_view::npos;
  // Up to 15 digits every integer is exact.
  if (integer && text.size() - (negative ? 1 : 0) > 15) {
    if (fmt::format("{:.0f}", std::fabs(value)) != text.substr(negative ? 1 : 0)) {
      out.append(text);
      return;
    }
  }
  AppendDouble(out, value);
}

size_t NumberEnd(std::string_view body, size_t at) {
  while (at < body.size() && std::strchr("+-0123456789.eE", body[at]) != nullptr &&
         body[at] != '\0') {
    ++at;
  }
  return at;
}

// Where to end the piece of a string's input that begins at `at` (the input ends at `end`):
// at least kPiece bytes on, or the end, and never inside what the decoder reads as one
// (an escape, a surrogate pair of escapes, a valid UTF-8 sequence), so that each piece
// decodes alone as the whole string would.
size_t NextCut(std::string_view body, size_t at, size_t end) {
  if (end - at <= kPiece) return end;
  size_t i = at;
  while (i < end) {
    if (i - at >= kPiece) return i;
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (body[i + 1] != 'u') {
        i += 2;
        continue;
      }
      unsigned v = 0;
      std::from_chars(body.data() + i + 2, body.data() + i + 6, v, 16);
      i += 6;
      // A high surrogate and a low one after it are one character.
      if (v >= 0xD800 && v <= 0xDBFF && i + 1 < end && body[i] == '\\' && body[i + 1] == 'u') {
        i += 6;
      }
      continue;
    }
    const size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(body.data() + i), end - i);
    i += n == 0 ? 1 : n;
  }
  return end;
}

// Appends the escaped form of the string input body[at, end) (no quotes).
void AppendPiece(std::string& out, std::string_view body, size_t at, size_t end) {
  const std::string_view raw = body.substr(at, end - at);
  bool plain = true;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(raw);
    return;
  }
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  json::Tokenizer tokens(quoted, 1, json::Utf8::Replace);
  tokens.Next();
  json::StringEncoder encoder(json::Escape::None);
  encoder.Append(out, tokens.text());
  encoder.Finish(out);
}

}  // namespace

struct Encoder::State {
  enum class Kind : uint8_t { List, String, Sorted, Value, File };
  // One thing being written. List: `index` is the event, `phase` its member. String: `pos`
  // the next input, `end` the closing quote. Sorted: `index` the member, `count` of them,
  // `begin` where their keys are, `phase` 1 after a key. Value: `pos` the next input,
  // `depth` the brackets open. File: `pos` the next input.
  struct Frame {
    Kind kind;
    uint8_t phase = 0;
    bool done = false;
    uint32_t pos = 0;
    uint32_t end = 0;
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t count = 0;
    int32_t depth = 0;
  };

  explicit State(const Events& e) : events(e), body(e.body()) { stack.push_back({Kind::List}); }

  // Writes the next bounded part to `out`.
  void Step(std::string& out) {
    Frame f = stack.back();
    stack.pop_back();
    switch (f.kind) {
      case Kind::List:
        return List(out, f);
      case Kind::String:
        return String(out, f);
      case Kind::Sorted:
        return Sorted(out, f);
      case Kind::Value:
        return Value(out, f);
      case Kind::File:
        return File(out, f);
    }
  }

  // Each of these is given the frame taken off the stack and puts it back while unfinished,
  // below whatever it pushes to be written first.
  void List(std::string& out, Frame f) {
    if (events.null()) {
      out += "null\n";
      return;
    }
    const std::vector<Event>& list = events.list();
    if (f.phase == 0) {
      out += '[';
      if (list.empty()) {
        out += "]\n";
        return;
      }
      f.phase = 1;
    }
    const Event& e = list[f.index];
    switch (f.phase++) {
      case 1:
        out += f.index == 0 ? "{\"type\":" : ",{\"type\":";
        stack.push_back(f);
        return Text(out, e.Type);
      case 2:
        out += ",\"source\":";
        stack.push_back(f);
        return Text(out, e.Source);
      case 3: {
        char buf[24];
        out += ",\"created\":";
        out.append(buf, std::to_chars(buf, buf + sizeof buf, e.Created).ptr);
        out += ",\"reference\":";
        stack.push_back(f);
        return Text(out, e.Reference);
      }
      case 4:
        out += ",\"info\":";
        stack.push_back(f);
        if (!e.HasInfo) {
          out += "null";
          return;
        }
        stack.push_back({.kind = Kind::Sorted, .begin = e.InfoBegin, .count = e.InfoCount});
        return;
      case 5:
        out += ",\"file\":";
        stack.push_back(f);
        if (e.File == Event::kAbsent) {
          out += "null";
          return;
        }
        stack.push_back({.kind = Kind::File, .pos = e.File});
        return;
      default:
        out += '}';
        if (++f.index == list.size()) {
          out += "]\n";
          return;
        }
        f.phase = 1;
        stack.push_back(f);
        return;
    }
  }

  // The string whose quote is at `at`, or "" when absent.
  void Text(std::string& out, uint32_t at) {
    if (at == Event::kAbsent) {
      out += "\"\"";
      return;
    }
    PushString(at);
  }

  void PushString(size_t at) {
    const auto end = static_cast<uint32_t>(SkipString(body, at) - 1);
    stack.push_back({.kind = Kind::String, .pos = static_cast<uint32_t>(at + 1), .end = end});
  }

  void String(std::string& out, Frame f) {
    if (f.phase == 0) {
      out += '"';
      f.phase = 1;
    }
    if (f.pos == f.end) {
      out += '"';
      return;
    }
    const size_t cut = NextCut(body, f.pos, f.end);
    AppendPiece(out, body, f.pos, cut);
    f.pos = static_cast<uint32_t>(cut);
    stack.push_back(f);
  }

  void Sorted(std::string& out, Frame f) {
    if (!f.done) {
      out += '{';
      f.done = true;
    }
    if (f.phase == 0 && f.index == f.count) {
      out += '}';
      return;
    }
    const uint32_t key = events.infoKey(f.begin + f.index);
    if (f.phase == 0) {
      if (f.index > 0) out += ',';
      f.phase = 1;
      stack.push_back(f);
      PushString(key);
      return;
    }
    out += ':';
    const size_t colon = SkipBlanks(body, SkipString(body, key));
    f.phase = 0;
    ++f.index;
    stack.push_back(f);
    stack.push_back(
        {.kind = Kind::Value, .pos = static_cast<uint32_t>(SkipBlanks(body, colon + 1))});
  }

  // One value written in the order it was posted, but for the objects inside it that are
  // written sorted.
  void Value(std::string& out, Frame f) {
    if (f.done) return;
    const size_t mark = out.size();
    while (out.size() - mark < kPiece) {
      size_t at = SkipBlanks(body, f.pos);
      const char c = body[at];
      switch (c) {
        case '{':
          if (const SortedObject* o = events.sortedAt(static_cast<uint32_t>(at))) {
            f.pos = o->end;
            f.done = f.depth == 0;
            stack.push_back(f);
            stack.push_back({.kind = Kind::Sorted, .begin = o->begin, .count = o->count});
            return;
          }
          [[fallthrough]];
        case '[':
          out += c;
          ++f.depth;
          f.pos = static_cast<uint32_t>(at + 1);
          continue;
        case '}':
        case ']':
          out += c;
          if (--f.depth == 0) return;
          f.pos = static_cast<uint32_t>(at + 1);
          continue;
        case ',':
        case ':':
          out += c;
          f.pos = static_cast<uint32_t>(at + 1);
          continue;
        case '"':
          f.pos = static_cast<uint32_t>(SkipString(body, at));
          f.done = f.depth == 0;
          stack.push_back(f);
          PushString(at);
          return;
        case 't':
        case 'f':
        case 'n': {
          const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          out += word;
          f.pos = static_cast<uint32_t>(at + word.size());
          break;
        }
        default: {
          const size_t end = NumberEnd(body, at);
          AppendNumber(out, body.substr(at, end - at));
          f.pos = static_cast<uint32_t>(end);
          break;
        }
      }
      // A literal or a number: the value is complete when it stands alone.
      if (f.depth == 0) return;
    }
    stack.push_back(f);
  }

  // The "file" list: strings, and null written as "".
  void File(std::string& out, Frame f) {
    if (f.phase == 0) {
      out += '[';
      f.phase = 1;
      ++f.pos;
    }
    for (;;) {
      const size_t at = SkipBlanks(body, f.pos);
      switch (body[at]) {
        case ']':
          out += ']';
          return;
        case ',':
          out += ',';
          f.pos = static_cast<uint32_t>(at + 1);
          continue;
        case 'n':
          out += "\"\"";
          f.pos = static_cast<uint32_t>(at + 4);
          continue;
        default:
          f.pos = static_cast<uint32_t>(SkipString(body, at));
          stack.push_back(f);
          PushString(at);
          return;
      }
    }
  }

  const Events& events;
  std::string_view body;
  std::vector<Frame> stack;
  std::string pending;  // written and not yet taken by Read
  size_t taken = 0;
};

Encoder::Encoder(const Events& events) : state_(std::make_unique<State>(events)) {}
Encoder::~Encoder() = default;

size_t Encoder::Read(char* buf, size_t n) {
  State& s = *state_;
  size_t got = 0;
  while (got < n) {
    if (s.taken == s.pending.size()) {
      s.pending.clear();
      s.taken = 0;
      if (s.stack.empty()) break;
      s.Step(s.pending);
      continue;
    }
    const size_t k = std::min(n - got, s.pending.size() - s.taken);
    s.pending.copy(buf + got, k, s.taken);
    s.taken += k;
    got += k;
  }
  return got;
}

void Encoder::ReadAll(std::string& out) {
  State& s = *state_;
  out.append(s.pending, s.taken);
  s.pending.clear();
  s.taken = 0;
  while (!s.stack.empty()) s.Step(out);
}

size_t Encoder::Drain() {
  State& s = *state_;
  size_t n = s.pending.size() - s.taken;
  s.pending.clear();
  s.taken = 0;
  while (!s.stack.empty()) {
    s.Step(s.pending);
    n += s.pending.size();
    s.pending.clear();
  }
  return n;
}

Result<std::string> Events::Bytes() const {
  std::string out;
  Encoder(*this).ReadAll(out);
  return out;
}

size_t Events::EncodedSize() const { return Encoder(*this).Drain(); }

}  // namespace rovuduv::eventtypes
