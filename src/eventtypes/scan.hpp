#pragma once

#include <cstddef>
#include <string_view>

namespace rovuduv::eventtypes {

// Helpers for walking a body that DecodeEvents has already read whole: they assume valid
// JSON and check nothing.

// Where the string whose quote is at `at` ends: just past its closing quote. `escaped`, when
// given, is set to whether it holds a backslash.
inline size_t SkipString(std::string_view body, size_t at, bool* escaped = nullptr) {
  size_t i = at + 1;
  bool seen = false;
  for (;;) {
    const char c = body[i];
    if (c == '"') break;
    if (c == '\\') {
      seen = true;
      i += 2;
    } else {
      ++i;
    }
  }
  if (escaped != nullptr) *escaped = seen;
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
  const unsigned char c = s[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (k >= n || s[k] < (k == 1 ? low : 0x80) || s[k] > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace rovuduv::eventtypes
