/*
 * Decodes one binary OpenPGP signature packet and tests a message against the two digest bytes the
 * packet carries. ParseSignaturePacket strips the packet header, then hands the body to ReadV4 or
 * ReadV3, which collect the issuer key IDs and the bytes hashed after the message. LeftBitsMatch
 * takes that result, hashes message and bytes with the packet's algorithm and compares the first
 * 16 bits. No public key is involved, so a match does not prove a signature valid. Reads go
 * through a bounds-checked Reader, and bad input comes back as an error.
 */
#include "runtime/signature_packet.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace rovuduv::runtime {
namespace {

constexpr uint8_t kSignatureTag = 2;
constexpr uint8_t kIssuerSubpacket = 16;
constexpr uint8_t kIssuerFingerprintSubpacket = 33;

Error Malformed(std::string_view what) {
  return MakeError(fmt::format("malformed signature packet: {}", what));
}

// Reads big-endian numbers and byte runs, never past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Byte(uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  // Each byte shifts the earlier ones up: 0x01 0x2C gives 300. A width above 4 would push the
  // first bytes out of `out`. On failure the bytes already read stay consumed.
  bool Number(size_t width, uint32_t& out) {
    out = 0;
    for (size_t i = 0; i < width; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      out = (out << 8) | b;
    }
    return true;
  }
  bool Take(size_t n, std::string_view& out) {
    // Compared by subtraction because pos_ never exceeds the size, while pos_ + n could wrap for a
    // huge length.
    if (n > bytes_.size() - pos_) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative index.
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// The issuer key IDs of one subpacket area.
bool ReadSubpackets(std::string_view area, std::vector<std::string>& issuers) {
  Reader r(area);
  while (r.left() > 0) {
    uint8_t first = 0;
    if (!r.Byte(first)) return false;
    uint32_t len = first;
    if (first >= 192 && first < 255) {
      uint8_t second = 0;
      if (!r.Byte(second)) return false;
      // Two-byte lengths continue where one byte stops: 192, 0 gives 192, and 193, 10 gives 256 +
      // 10 + 192 = 458.
      len = ((first - 192u) << 8) + second + 192u;
    } else if (first == 255) {
      if (!r.Number(4, len)) return false;
    }
    std::string_view body;
    // The length counts the type byte, so zero is refused before body[0] is read.
    if (len == 0 || !r.Take(len, body)) return false;
    // The top bit is the critical flag, not part of the type.
    const auto type = static_cast<uint8_t>(body[0] & 0x7f);
    body.remove_prefix(1);
    if (type == kIssuerSubpacket && body.size() == 8) {
      issuers.push_back(Hex(body));
    } else if (type == kIssuerFingerprintSubpacket && body.size() == 21 && body[0] == 4) {
      issuers.push_back(Hex(body.substr(13)));  // a v4 key ID is its fingerprint's last 8 bytes
    }
  }
  return true;
}

Result<SignaturePacket> ReadV4(Reader& r, std::string_view body) {
  SignaturePacket p;
  p.version = 4;
  uint8_t pkAlg = 0;
  uint32_t hashedLen = 0, unhashedLen = 0;
  std::string_view hashedArea, unhashedArea, left;
  if (!r.Byte(p.type) || !r.Byte(pkAlg) || !r.Byte(p.hashAlg) || !r.Number(2, hashedLen) ||
      !r.Take(hashedLen, hashedArea)) {
    return Malformed("short hashed part");
  }
  // Taken before the unhashed area is read. The caller has already consumed the version byte, so
  // this is 6 + hashedLen.
  const size_t hashedEnd = r.pos();
  if (!r.Number(2, unhashedLen) || !r.Take(unhashedLen, unhashedArea) || !r.Take(2, left) ||
      r.left() == 0) {
    return Malformed("short unhashed part");
  }
  // Issuers from both areas share one list, hashed ones first, and duplicates stay.
  if (!ReadSubpackets(hashedArea, p.issuers) || !ReadSubpackets(unhashedArea, p.issuers)) {
    return Malformed("bad subpacket");
  }
  p.hashed = std::string(body.substr(0, hashedEnd));
  const auto n = static_cast<uint32_t>(hashedEnd);
  // The version 4 trailer ends with the hashed part's length, big-endian: for hashedLen 29, n is
  // 35 and the bytes are 04 FF 00 00 00 23.
  p.hashed += std::string{'\x04',
                          '\xff',
                          static_cast<char>(n >> 24),
                          static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  p.left16 = {static_cast<uint8_t>(left[0]), static_cast<uint8_t>(left[1])};
  return p;
}

Result<SignaturePacket> ReadV3(Reader& r) {
  SignaturePacket p;
  p.version = 3;
  uint8_t hashedLen = 0, pkAlg = 0;
  std::string_view time, keyId, left;
  // The fixed 5 counts the type and the four time bytes, which are all that is hashed here; there
  // is no trailer.
  if (!r.Byte(hashedLen) || hashedLen != 5 || !r.Byte(p.type) || !r.Take(4, time) ||
      !r.Take(8, keyId) || !r.Byte(pkAlg) || !r.Byte(p.hashAlg) || !r.Take(2, left) ||
      r.left() == 0) {
    return Malformed("short version 3 packet");
  }
  p.hashed = std::string(1, static_cast<char>(p.type)) + std::string(time);
  p.issuers.push_back(Hex(keyId));
  p.left16 = {static_cast<uint8_t>(left[0]), static_cast<uint8_t>(left[1])};
  return p;
}

// The direct hash functions, as for the envelope digest (base/encoding.cpp), not EVP.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*)>
std::array<uint8_t, 2> Left16(std::string_view msg, std::string_view hashed) {
  Ctx ctx;
  Init(&ctx);
  Update(&ctx, msg.data(), msg.size());
  Update(&ctx, hashed.data(), hashed.size());
  // Sized for the longest digest; shorter ones fill only the front, where the two bytes are taken.
  unsigned char md[SHA512_DIGEST_LENGTH];
  Final(md, &ctx);
  return {md[0], md[1]};
}

}  // namespace

Result<SignaturePacket> ParseSignaturePacket(std::string_view bytes) {
  Reader r(bytes);
  uint8_t head = 0;
  if (!r.Byte(head) || (head & 0x80) == 0) return Malformed("no packet");
  uint32_t len = 0;
  if (head & 0x40) {  // new packet format
    if ((head & 0x3f) != kSignatureTag) return Malformed("not a signature");
    uint8_t first = 0;
    if (!r.Byte(first)) return Malformed("short header");
    if (first < 192) {
      len = first;
    } else if (first < 224) {
      uint8_t second = 0;
      if (!r.Byte(second)) return Malformed("short header");
      len = ((first - 192u) << 8) + second + 192u;
    } else if (first == 255) {
      if (!r.Number(4, len)) return Malformed("short header");
    } else {
      return Malformed("partial length");
    }
  } else {  // old packet format
    if (((head >> 2) & 0x0f) != kSignatureTag) return Malformed("not a signature");
    const uint8_t lengthType = head & 0x03;
    if (lengthType == 3) return Malformed("indeterminate length");
    // Length types 0, 1 and 2 mean 1, 2 and 4 bytes: head 0x89 has tag 2 and type 1, so two bytes
    // follow.
    if (!r.Number(size_t{1} << lengthType, len)) return Malformed("short header");
  }
  std::string_view body;
  // The packet must fill the input exactly; trailing bytes are an error.
  if (!r.Take(len, body) || r.left() != 0) return Malformed("length does not match");
  Reader b(body);
  uint8_t version = 0;
  if (!b.Byte(version)) return Malformed("empty");
  if (version == 4) return ReadV4(b, body);
  // Version 2 shares the layout and is reported as version 3.
  if (version == 3 || version == 2) return ReadV3(b);
  return Malformed(fmt::format("version {}", version));
}

bool LeftBitsMatch(const SignaturePacket& packet, std::string_view msg) {
  std::array<uint8_t, 2> got{};
  switch (packet.hashAlg) {
    case 8:
      got = Left16<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(msg, packet.hashed);
      break;
    case 9:
      // SHA-384 runs on the SHA-512 context, as SHA-224 does on the SHA-256 one.
      got = Left16<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>(msg, packet.hashed);
      break;
    case 10:
      got = Left16<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(msg, packet.hashed);
      break;
    case 11:
      got = Left16<SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final>(msg, packet.hashed);
      break;
    default:
      // An unlisted hash algorithm gives the same answer as a mismatch.
      return false;
  }
  return got == packet.left16;
}
#pragma GCC diagnostic pop

}  // namespace rovuduv::runtime
