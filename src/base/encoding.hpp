#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv {

// Standard Base64 (RFC 4648 alphabet, padded with "=").
std::string Base64Encode(std::string_view bytes);
// Appends the Base64 text of `bytes` to `out`, growing it once by the exact length; inputs of
// any size (also beyond 2 GiB).
void AppendBase64(std::string& out, std::string_view bytes);
// Strict decoding of padded standard Base64; CR and LF are skipped wherever they stand (text
// wrapped into lines), any other character outside the alphabet is an error.
Result<std::string> Base64Decode(std::string_view text);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces: the same digest as Sha256 over them joined.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view piece);
  Sha256Digest Final();

 private:
  // The state of the hash function (SHA256_CTX), kept opaque here.
  alignas(8) std::array<unsigned char, 112> state_;
};

}  // namespace rovuduv
