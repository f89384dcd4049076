/*
 * Checks DecodeToken in two ways: against tokens written by hand, which fix the format
 * independently of any encoder, and against one made by newToken, which shows that both ends
 * agree. The token text is four fields joined by bars, Base64-encoded and then reversed. Reversed
 * supplies that last step, so the literals can stay ordinary Base64.
 */
#include <gtest/gtest.h>

#include "api/token.hpp"
#include "control/thalon.hpp"

namespace thalonlite::api {
namespace {

// Tokens written by hand: Base64 of the text, then reversed.
//   "h-1|10.0.0.5|web|1700000000"  -> Base64 "aC0xfDEwLjAuMC41fHdlYnwxNzAwMDAwMDAw"
//   "h-1|10.0.0.5|a|b|1700000000"  -> Base64 "aC0xfDEwLjAuMC41fGF8YnwxNzAwMDAwMDAw"
std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

TEST(TokenTest, DecodesTheFourFieldsOfAHandMadeToken) {
  auto t = DecodeToken(Reversed("aC0xfDEwLjAuMC41fHdlYnwxNzAwMDAwMDAw"));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->host_uuid, "h-1");
  EXPECT_EQ(t->address, "10.0.0.5");
  EXPECT_EQ(t->host_name, "web");
  EXPECT_EQ(t->unix_seconds, 1700000000);
}

// The text splits into five pieces here. The time has to be read from after the last bar and the
// name from between the second bar and that one, so "a|b" survives whole.
TEST(TokenTest, AHostNameWithABarKeepsHostAndTime) {
  auto t = DecodeToken(Reversed("aC0xfDEwLjAuMC41fGF8YnwxNzAwMDAwMDAw"));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->host_uuid, "h-1");
  EXPECT_EQ(t->host_name, "a|b");
  EXPECT_EQ(t->unix_seconds, 1700000000);
}

TEST(TokenTest, ReadsTheTokenTheAgentMakes) {
  const std::string token = rovuduv::control::newToken("3f2a-uuid", "192.0.2.7", "db-1");
  auto t = DecodeToken(token);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->host_uuid, "3f2a-uuid");
  EXPECT_EQ(t->address, "192.0.2.7");
  EXPECT_EQ(t->host_name, "db-1");
  // newToken is given no time, so a lower bound has to do.
  EXPECT_GT(t->unix_seconds, 1600000000);
}

TEST(TokenTest, RefusesWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not reversed", "aC0xfDEwLjAuMC41fHdlYnwxNzAwMDAwMDAw"},
      {"not Base64", "!!!!"},
      // "a|b|c" -> "YXxifGM="
      {"three fields", Reversed("YXxifGM=")},
      // "a|b|c|12x" -> "YXxifGN8MTJ4"
      {"time not a number", Reversed("YXxifGN8MTJ4")},
      // "|b|c|1" -> "fGJ8Y3wx"
      {"no host", Reversed("fGJ8Y3wx")},
      {"too long", std::string(5000, 'A')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeToken(c.token).ok()) << c.name;
  }
}

}  // namespace
}  // namespace thalonlite::api
