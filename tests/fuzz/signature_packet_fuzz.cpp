// The OpenPGP signature packet reader: what it takes is exactly one packet of version 3
// or 4 (one more byte, or one byte less, is refused); the same body under any other length
// header reads the same; issuers are 16 upper-case hex digits, each from at least 9 bytes
// of input; a version 4 packet's hashed part is its body's start with the trailer that
// counts it.

#include <string>

#include "fuzz_check.hpp"
#include "runtime/signature_packet.hpp"

namespace {

using rovuduv::runtime::ParseSignaturePacket;
using rovuduv::runtime::SignaturePacket;

// The packet's body by the header rules, written here apart from the reader: new format
// lengths of 1, 2 and 5 bytes, old format of 1, 2 and 4 bytes.
bool Body(std::string_view in, std::string_view& body) {
  if (in.empty()) return false;
  const auto head = static_cast<uint8_t>(in[0]);
  size_t header = 0;
  size_t len = 0;
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(in[i])); };
  if (head & 0x40) {
    if (in.size() < 2) return false;
    const size_t first = byte(1);
    if (first < 192) {
      header = 2, len = first;
    } else if (first < 224) {
      if (in.size() < 3) return false;
      header = 3, len = ((first - 192) << 8) + byte(2) + 192;
    } else if (first == 255) {
      if (in.size() < 6) return false;
      header = 6, len = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
    } else {
      return false;
    }
  } else {
    const size_t width = size_t{1} << (head & 3);
    if (in.size() < 1 + width) return false;
    header = 1 + width;
    for (size_t i = 0; i < width; ++i) len = len << 8 | byte(1 + i);
  }
  if (in.size() - header != len) return false;
  body = in.substr(header);
  return true;
}

bool Same(const SignaturePacket& a, const SignaturePacket& b) {
  return a.version == b.version && a.type == b.type && a.hashAlg == b.hashAlg &&
         a.hashed == b.hashed && a.left16 == b.left16 && a.issuers == b.issuers;
}

std::string NewHeader(size_t len) {
  return std::string{'\xC2',
                     '\xFF',
                     static_cast<char>(len >> 24),
                     static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8),
                     static_cast<char>(len)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  auto packet = ParseSignaturePacket(in);
  if (!packet.ok()) {
    FUZZ_CHECK(!packet.message().empty());
    return 0;
  }
  FUZZ_CHECK(packet->version == 3 || packet->version == 4);
  FUZZ_CHECK(packet->issuers.size() <= size / 9);
  for (const std::string& issuer : packet->issuers) {
    FUZZ_CHECK(issuer.size() == 16);
    FUZZ_CHECK(issuer.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  }
  std::string longer(in);
  longer.push_back('\0');
  FUZZ_CHECK(!ParseSignaturePacket(longer).ok());
  FUZZ_CHECK(!ParseSignaturePacket(in.substr(0, size - 1)).ok());

  std::string_view body;
  FUZZ_CHECK(Body(in, body));
  if (packet->version == 4) {
    const size_t n = packet->hashed.size() - 6;
    FUZZ_CHECK(packet->hashed.size() >= 6 && n <= body.size());
    FUZZ_CHECK_EQ(packet->hashed.substr(0, n), std::string(body.substr(0, n)));
    FUZZ_CHECK_EQ(
        packet->hashed.substr(n),
        (std::string{'\x04', '\xFF', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)}));
  }
  auto again = ParseSignaturePacket(NewHeader(body.size()) + std::string(body));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(Same(*again, *packet));
  (void)rovuduv::runtime::LeftBitsMatch(*packet, in);
  return 0;
}
