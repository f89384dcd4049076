/*
 * Escapes untrusted text in one left-to-right pass: ASCII is handled byte by byte, and anything
 * from 0x80 up goes through a strict UTF-8 decoder whose length result decides between copying and
 * escaping.
 */
#include "text.hpp"

#include <fmt/format.h>

namespace thalonlite {
namespace {

// The length of the UTF-8 sequence that starts at `s[i]`, or 0 when it is not a valid one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t SequenceLength(std::string_view s, size_t i, uint32_t& code) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n = 0;
  // ASCII also ends in the 0 return, so callers must handle it first; 0xC0 and 0xC1 could only
  // begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end on a truncated sequence.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(k) & 0x3F);
  }
  // E0 80 AF, for example, decodes to 0x2F, below 0x800, and is rejected.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = SequenceLength(text, i, code);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Skips one byte only, so a valid character right after a bad byte still survives.
      ++i;
    } else if (code >= 0x80 && code <= 0x9F) {
      // C2 9B decodes to 0x9B and lands here.
      out += fmt::format("\\u{:04x}", code);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace thalonlite
