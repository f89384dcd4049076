#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/utf8.hpp"

namespace rovuduv::eventtypes {

// Helpers for walking a body that DecodeEvents has already read whole: they assume valid
// JSON and check nothing.

// Where the string whose quote is at `at` ends: just past its closing quote.
inline size_t SkipString(std::string_view body, size_t at) {
  size_t i = at + 1;
  while (body[i] != '"') i += body[i] == '\\' ? 2 : 1;
  return i + 1;
}

inline size_t SkipBlanks(std::string_view body, size_t at) {
  while (at < body.size() &&
         (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) {
    ++at;
  }
  return at;
}

// The length of the valid UTF-8 sequence (no overlong form, no surrogate, nothing past
// U+10FFFF) that begins at s[0], or 0 when none does. `n` bytes are readable.
inline size_t Utf8Length(const unsigned char* s, size_t n) {
  const json::Utf8Sequence seq = json::ReadUtf8Sequence(s, n);
  return seq.valid == seq.length ? seq.length : 0;
}

// The decoded text of the JSON string whose quote is at `quote`, byte by byte, as the event
// reader decodes it (json::Utf8::Replace): escapes undone, a surrogate pair of escapes joined,
// and each byte that begins no valid UTF-8 sequence, like each unpaired surrogate escape,
// read as U+FFFD. Lets texts be compared without holding them.
class DecodedBytes {
 public:
  DecodedBytes(std::string_view body, size_t quote) : body_(body), at_(quote + 1) {}

  // The next byte, or -1 past the last.
  int Next() {
    if (k_ < n_) return buf_[k_++];
    k_ = n_ = 0;
    const auto c = static_cast<unsigned char>(body_[at_]);
    if (c == '"') return -1;
    if (c == '\\') {
      Escape();
    } else if (c < 0x80) {
      ++at_;
      return c;
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(body_.data() + at_);
      const size_t length = Utf8Length(p, body_.size() - at_);
      if (length == 0) {
        Put(0xFFFD);
        ++at_;
      } else {
        for (size_t i = 0; i < length; ++i) buf_[n_++] = p[i];
        at_ += length;
      }
    }
    return buf_[k_++];
  }

 private:
  uint32_t Hex4(size_t at) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char h = body_[at + i];
      v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
  }

  void Escape() {
    const char e = body_[at_ + 1];
    if (e != 'u') {
      const char simple = e == 'b'   ? '\b'
                          : e == 'f' ? '\f'
                          : e == 'n' ? '\n'
                          : e == 'r' ? '\r'
                          : e == 't' ? '\t'
                                     : e;
      buf_[n_++] = static_cast<unsigned char>(simple);
      at_ += 2;
      return;
    }
    uint32_t cp = Hex4(at_ + 2);
    at_ += 6;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      uint32_t low = 0;
      const bool pair = cp <= 0xDBFF && at_ + 6 <= body_.size() && body_[at_] == '\\' &&
                        body_[at_ + 1] == 'u' && IsHex(at_ + 2) &&
                        (low = Hex4(at_ + 2)) >= 0xDC00 && low <= 0xDFFF;
      if (pair) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        at_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    Put(cp);
  }

  bool IsHex(size_t at) const {
    for (size_t i = 0; i < 4; ++i) {
      const char h = body_[at + i];
      if (!((h >= '0' && h <= '9') || ((h | 0x20) >= 'a' && (h | 0x20) <= 'f'))) return false;
    }
    return true;
  }

  void Put(uint32_t cp) {
    if (cp < 0x80) {
      buf_[n_++] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      buf_[n_++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      buf_[n_++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf_[n_++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      buf_[n_++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      buf_[n_++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      buf_[n_++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      buf_[n_++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      buf_[n_++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      buf_[n_++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view body_;
  size_t at_;
  unsigned char buf_[4];
  size_t k_ = 0;  // next byte of buf_ to give
  size_t n_ = 0;  // bytes in buf_
};

// Compares the decoded texts of two strings of a body, as std::string::compare would.
inline int CompareDecoded(std::string_view body, size_t a, size_t b) {
  DecodedBytes x(body, a), y(body, b);
  for (;;) {
    const int p = x.Next();
    const int q = y.Next();
    if (p != q) return p < q ? -1 : 1;
    if (p < 0) return 0;
  }
}

}  // namespace rovuduv::eventtypes
