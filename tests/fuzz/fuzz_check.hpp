#pragma once

// What every fuzz target shares: a check that ends the run with a readable line (libFuzzer
// then keeps the input as a crash), and the input as a string_view.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <string_view>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The same, printing two texts that should have been equal.
#define FUZZ_CHECK_EQ(a, b)                                                                   \
  do {                                                                                        \
    const auto& fuzz_a_ = (a);                                                                \
    const auto& fuzz_b_ = (b);                                                                \
    if (!(fuzz_a_ == fuzz_b_)) {                                                              \
      std::fprintf(stderr, "%s:%d: property failed: %s == %s\n", __FILE__, __LINE__, #a, #b); \
      ::rovuduv::fuzz::PrintPair(fuzz_a_, fuzz_b_);                                           \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace rovuduv::fuzz {

inline std::string_view Input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

template <class A, class B>
void PrintPair(const A&, const B&) {}

inline void PrintPair(const std::string& a, const std::string& b) {
  std::fprintf(stderr, "  left  (%zu bytes): %.*s\n  right (%zu bytes): %.*s\n", a.size(),
               static_cast<int>(a.size() > 2000 ? 2000 : a.size()), a.data(), b.size(),
               static_cast<int>(b.size() > 2000 ? 2000 : b.size()), b.data());
}

}  // namespace rovuduv::fuzz

namespace rovuduv::fuzz {

// Whether `s` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF),
// written here apart from the product's own checks.
inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace rovuduv::fuzz

namespace rovuduv::fuzz {

// A fresh private folder under $TMPDIR (else /tmp); scripts/fuzz.sh points TMPDIR into its
// scratch folder, which it removes at the end.
inline std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string name =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rovuduv-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
  return name;
}

// Writes `bytes` as the whole content of `path` (no fsync: the file is scratch).
inline void PutFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace rovuduv::fuzz

namespace rovuduv::fuzz {

// Trees of parsed JSON are compared by recursion; deeper documents are not compared.
inline constexpr size_t kCompareDepth = 256;

}  // namespace rovuduv::fuzz
