#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace rovuduv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when the byte at s[i] does
// not begin a valid, shortest-form sequence of a scalar value (surrogates and values above
// U+10FFFF are invalid). `cp` receives the code point of a valid sequence.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0;
    cp = ((b0 & 0x1Fu) << 6) | unsigned(c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    cp = ((b0 & 0x0Fu) << 12) | (unsigned(c1) << 6) | unsigned(c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    cp = ((b0 & 0x07u) << 18) | (unsigned(c1) << 12) | (unsigned(c2) << 6) | unsigned(c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// The escaped content of `s` without the quotes.
void AppendEscaped(std::string& out, std::string_view s, Escape escape) {
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape == Escape::Html)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char escaped[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(escaped, sizeof escaped);
        }
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += n;
      continue;
    }
    i += n;
  }
  flush();
}

// Length of the UTF-8 sequence that lead byte `b` begins, as DecodeUtf8 reads it.
size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, escape);
  out.push_back('"');
}

void StringEncoder::Append(std::string& out, std::string_view piece) {
  std::string joined;
  std::string_view text = piece;
  if (!held_.empty()) {
    joined = held_ + std::string(piece);
    text = joined;
  }
  // A sequence whose lead lies in the last three bytes may be unfinished: it is decided
  // with the next piece. Earlier leads have all the bytes they can need in `text`.
  size_t cut = text.size();
  for (size_t k = text.size(); k > 0 && text.size() - k < 3; --k) {
    const auto b = static_cast<unsigned char>(text[k - 1]);
    if (b >= 0xC0) {
      if (SequenceLength(b) > text.size() - (k - 1)) cut = k - 1;
      break;
    }
  }
  AppendEscaped(out, text.substr(0, cut), escape_);
  held_.assign(text.substr(cut));
}

void StringEncoder::Finish(std::string& out) {
  AppendEscaped(out, held_, escape_);
  held_.clear();
}

std::string FormatDouble(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const double abs = std::fabs(value);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, end);
  if (exp) {
    // "1e-07" becomes "1e-7".
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

void Writer::Spill() {
  if (sink_ != nullptr && out_.size() >= kSpillAt) Flush();
}

void Writer::Flush() {
  if (sink_ == nullptr || out_.empty()) return;
  sink_->Write(out_);
  out_.clear();
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_.push_back(',');
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  Spill();
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  Spill();
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendString(out_, key, escape_);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = false;
  Spill();
  return *this;
}

Writer& Writer::String(std::string_view value) {
  Separate();
  if (sink_ == nullptr || value.size() <= kSpillAt) {
    AppendString(out_, value, escape_);
  } else {
    // Escaping may make each byte six: the text is escaped and handed on a slice at a time,
    // each small enough that its escaped form stays within the spill size.
    constexpr size_t kSlice = kSpillAt / 8;
    out_.push_back('"');
    StringEncoder encoder(escape_);
    for (size_t at = 0; at < value.size(); at += kSlice) {
      encoder.Append(out_, value.substr(at, kSlice));
      Spill();
    }
    encoder.Finish(out_);
    out_.push_back('"');
  }
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Int(int64_t value) {
  Separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Double(double value) {
  Separate();
  out_ += FormatDouble(value);
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  Spill();
  return *this;
}

Writer& Writer::Time(const ZonedTime& value) { return String(FormatTime(value)); }

Writer& Writer::Raw(std::string_view encoded) {
  Separate();
  out_ += encoded;
  need_comma_ = true;
  Spill();
  return *this;
}

}  // namespace rovuduv::json
