#include "base/encoding.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace rovuduv {

namespace {

// The encoder takes an int length: larger inputs go through in slices that are whole groups
// of three bytes, so the pieces join without padding in between.
constexpr size_t kBase64Slice = size_t{3} << 20;

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + 4 * ((bytes.size() + 2) / 3));
  for (size_t off = 0; off < bytes.size(); off += kBase64Slice) {
    size_t n = std::min(kBase64Slice, bytes.size() - off);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + off),
                                  static_cast<int>(n));
    at += static_cast<size_t>(written);
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

namespace {

// Decodes padded standard Base64 with no line breaks. On a fault, `bad` is the offset of the
// offending character in `text`.
bool DecodeQuads(std::string_view text, std::string& out, size_t& bad) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value(c)) < 0) {
        bad = i + k;
        return false;
      }
    }
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  if (i != text.size()) {
    bad = i;
    return false;
  }
  return true;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  // Text wrapped into lines (MIME style) is accepted: CR and LF are skipped wherever they
  // stand, and nothing else is.
  std::string joined;
  std::string_view body = text;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (char c : text) {
      if (!IsLineBreak(c)) joined.push_back(c);
    }
    body = joined;
  }
  std::string out;
  size_t bad = 0;
  if (DecodeQuads(body, out, bad)) return out;
  // Report the offset in the text as given, line breaks counted.
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if (IsLineBreak(text[at])) continue;
    if (seen++ == bad) break;
  }
  return MakeError(fmt::format("illegal base64 data at input byte {}", at));
}

// The direct SHA-256 functions, not the one-shot SHA256() or EVP: those load the library's
// provider machinery on first use and keep its pages resident for the process's whole life,
// which costs the idle agent about 350 kB for hashing one small document per ping.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(d.data(), &ctx);
  return d;
}

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

Sha256Hasher::Sha256Hasher() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_.data())); }

void Sha256Hasher::Update(std::string_view piece) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_.data()), piece.data(), piece.size());
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest d{};
  SHA256_Final(d.data(), reinterpret_cast<SHA256_CTX*>(state_.data()));
  return d;
}
#pragma GCC diagnostic pop

}  // namespace rovuduv
