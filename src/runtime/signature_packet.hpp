#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::runtime {

// What the agent reads itself of a detached signature before the OpenPGP library sees it:
// the library prints its own lines on standard error for signatures it refuses (no OpenPGP
// data, a truncated packet, a hash it deems insecure, a key it does not hold, data that does
// not match), and the agent's standard error carries only the agent's lines. A signature that
// fails these checks would be refused by the library too, so it never reaches it.
struct SignaturePacket {
  int version = 0;      // 3 or 4
  uint8_t type = 0;     // 0x00: signature of a binary document
  uint8_t hashAlg = 0;  // OpenPGP hash algorithm number
  std::string hashed;   // the bytes hashed after the data (v4: with its trailer)
  std::array<uint8_t, 2> left16{};
  std::vector<std::string> issuers;  // key IDs named by the signature, 16 upper-case hex digits
};

// Reads `bytes` as exactly one OpenPGP signature packet of version 3 or 4; anything else
// (other packets, more than one, a length that does not fit) is an error.
Result<SignaturePacket> ParseSignaturePacket(std::string_view bytes);

// Whether the hash of `msg` and the packet's hashed part begins with the packet's left 16
// bits. Only for SHA-224, SHA-256, SHA-384 and SHA-512 (numbers 11, 8, 9, 10); false for any
// other algorithm.
bool LeftBitsMatch(const SignaturePacket& packet, std::string_view msg);

}  // namespace rovuduv::runtime
