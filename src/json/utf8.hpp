#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rovuduv::json {

// The value of one hexadecimal digit, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-8 sequence that begins at s[0], of which `n` bytes are readable: its length by its
// first byte (0 when that byte begins none, 1 for ASCII) and how many of its bytes are valid
// (no overlong form, no surrogate, nothing past U+10FFFF). The sequence is whole and valid
// when `valid` equals a nonzero `length`.
struct Utf8Sequence {
  size_t length;
  size_t valid;
};

// What the first byte `c` of a UTF-8 sequence asks of the rest: the sequence's length (0 when
// `c` begins none, 1 for ASCII) and the range its second byte must lie in (the later ones lie
// in 0x80-0xBF).
struct Utf8Lead {
  size_t length;
  unsigned char low, high;
};
inline Utf8Lead LeadOf(unsigned char c) {
  if (c < 0x80) return {1, 0x80, 0xBF};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) {
    return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0x80, 0xBF};
}

inline Utf8Sequence ReadUtf8Sequence(const unsigned char* s, size_t n) {
  const Utf8Lead lead = LeadOf(s[0]);
  const size_t length = lead.length;
  const unsigned char low = lead.low, high = lead.high;
  for (size_t k = 1; k < length; ++k) {
    if (k >= n || s[k] < (k == 1 ? low : 0x80) || s[k] > (k == 1 ? high : 0xBF)) return {length, k};
  }
  return {length, length};
}

}  // namespace rovuduv::json
