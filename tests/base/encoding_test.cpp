#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace rovuduv {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
}

TEST(Base64, AppendsLargeInputsThatCrossTheEncodersSlices) {
  // The encoder works in slices of 3 MiB: lengths around and past a slice border must join
  // without padding in between, after whatever the output already held.
  for (size_t n : {size_t{3} << 20, (size_t{3} << 20) + 1, (size_t{6} << 20) + 2}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string out = "{\"report\":\"";
    AppendBase64(out, bytes);
    ASSERT_EQ(out.size(), 11 + 4 * ((n + 2) / 3)) << n;
    ASSERT_EQ(out.substr(0, 11), "{\"report\":\"");
    auto back = Base64Decode(std::string_view(out).substr(11));
    ASSERT_TRUE(back.ok()) << n << ": " << back.message();
    EXPECT_TRUE(*back == bytes) << n;
  }
  std::string tail = "x";
  AppendBase64(tail, "foob");
  EXPECT_EQ(tail, "xZm9vYg==");
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9v Zm9v", "Zg==Zg==", "a-_b", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

// Text wrapped into lines, as MIME encoders and `base64 -w N` write it, decodes like the
// unwrapped text; CR and LF may stand anywhere, other white space is still refused.
TEST(Base64, SkipsLineBreaksAndNothingElse) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  for (std::string_view wrapped : {
           "VGhlIHF1aWNrIGJyb3du\nIGZveCBqdW1wcyBvdmVy\nIHRoZSBsYXp5IGRvZw==\n",
           "VGhlIHF1aWNrIGJyb3du\r\nIGZveCBqdW1wcyBvdmVy\r\nIHRoZSBsYXp5IGRvZw==\r\n",
           "\nVG\rhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=\r\n=",
       }) {
    auto got = Base64Decode(wrapped);
    ASSERT_TRUE(got.ok()) << wrapped;
    EXPECT_EQ(*got, fox);
  }
  EXPECT_EQ(*Base64Decode("\r\n"), "");
  for (std::string_view bad :
       {"Zm9v\tZm9v", "Zm9v Zm9v", "Zm9v\vZm9v", "Zm9v\fZm9v", "Zg==\nZg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // The offset of a fault counts the line breaks before it.
  auto bad = Base64Decode("Zm9v\r\nZm!v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "illegal base64 data at input byte 8");
}

std::string Hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256(c.input)), c.hex) << "input of " << c.input.size() << " bytes";
  }
}

// The digest of bytes given in pieces of any size is the digest of the whole.
TEST(Sha256, HasherTakesPiecesOfAnySize) {
  const std::string million(1000000, 'a');
  for (size_t size :
       {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, million.size()}) {
    Sha256Hasher h;
    for (size_t at = 0; at < million.size(); at += size)
      h.Update(std::string_view(million).substr(at, size));
    EXPECT_EQ(Hex(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << "pieces of " << size;
  }
  Sha256Hasher empty;
  EXPECT_EQ(Hex(empty.Final()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every tail length around the one- and two-block padding boundaries, against EVP.
TEST(Sha256, MatchesEvpDigestAtEveryLength) {
  std::string text;
  for (size_t n = 0; n <= 300; ++n) {
    Sha256Digest want{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), want.data(), &len, EVP_sha256(), nullptr);
    EXPECT_EQ(Hex(Sha256(text)), Hex(want)) << "length " << n;
    text.push_back(static_cast<char>((n * 131 + 7) & 0xff));
  }
}

}  // namespace
}  // namespace rovuduv
