#include "runtime/signature_packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rovuduv::runtime {
namespace {

using namespace std::string_literals;

// Version 4 body: binary type, EdDSA (22), SHA-256 (8), no hashed subpackets, one issuer
// subpacket (length 9, type 16, key ID 01..08) unhashed, left bits AB CD, one byte of value.
const std::string kV4Body =
    "\x04\x00\x16\x08\x00\x00\x00\x0a\x09\x10\x01\x02\x03\x04\x05\x06\x07\x08\xab\xcd\x01"s;

TEST(SignaturePacketTest, ReadsBothHeaderFormats) {
  for (const std::string& packet :
       {"\xc2"s + char(kV4Body.size()) + kV4Body,         // new format
        "\x88"s + char(kV4Body.size()) + kV4Body,         // old, 1 byte
        "\x89\x00"s + char(kV4Body.size()) + kV4Body}) {  // old, 2 bytes
    auto p = ParseSignaturePacket(packet);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p->version, 4);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->hashAlg, 8);
    EXPECT_EQ(p->hashed, "\x04\x00\x16\x08\x00\x00\x04\xff\x00\x00\x00\x06"s);
    EXPECT_EQ(p->left16[0], 0xab);
    EXPECT_EQ(p->left16[1], 0xcd);
    ASSERT_EQ(p->issuers.size(), 1u);
    EXPECT_EQ(p->issuers[0], "0102030405060708");
  }
}

TEST(SignaturePacketTest, RefusesWhatIsNotExactlyOneSignature) {
  const std::string good = "\xc2"s + char(kV4Body.size()) + kV4Body;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "not an OpenPGP packet"},
      {"trailing byte", good + "\x00"s},
      {"two packets", good + good},
      {"truncated", good.substr(0, good.size() - 1)},
      {"public key tag", "\xc6"s + char(kV4Body.size()) + kV4Body},
      {"version 5", "\xc2"s + char(kV4Body.size()) + "\x05" + kV4Body.substr(1)},
      {"no signature value", "\xc2"s + char(kV4Body.size() - 1) + kV4Body.substr(0, 20)},
      {"subpacket past its area",
       "\xc2"s + char(kV4Body.size()) + kV4Body.substr(0, 8) + "\x0a" + kV4Body.substr(9)},
      {"partial length", "\xc2\xe1"s + kV4Body},
      {"indeterminate length", "\x8b"s + kV4Body},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(ParseSignaturePacket(bytes).ok()) << name;
  }
}

TEST(SignaturePacketTest, LeftBitsOfTheHashOverDataAndTrailer) {
  auto p = ParseSignaturePacket("\xc2"s + char(kV4Body.size()) + kV4Body);
  ASSERT_TRUE(p.ok());
  // SHA-256 of "abc" followed by the 12 hashed bytes, computed with sha256sum: 71d7...
  p->left16 = {0x71, 0xd7};
  EXPECT_TRUE(LeftBitsMatch(*p, "abc"));
  EXPECT_FALSE(LeftBitsMatch(*p, "abd"));
  p->hashAlg = 2;  // SHA-1 is never looked at
  EXPECT_FALSE(LeftBitsMatch(*p, "abc"));
}

}  // namespace
}  // namespace rovuduv::runtime
