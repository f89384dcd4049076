/*
 * Checks that the JSON parser refuses text with too much nesting or too many containers, while
 * ordinary parse errors still come back as errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/bounded_json.hpp"

namespace thalonlite::api {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJsonTest, NestingUpToTheLimitParsesAndOneMoreIsRefused) {
  EXPECT_TRUE(ParseBounded(Nested(32)).ok());
  auto deep = ParseBounded(Nested(33));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "JSON nested too deeply");
  // A deep document far larger than the stack would bear is refused before parsing.
  EXPECT_FALSE(ParseBounded(Nested(1'000'000)).ok());
}

TEST(BoundedJsonTest, BracketsInsideStringsDoNotCount) {
  const std::string text = R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[["})";
  auto v = ParseBounded(text, 2);
  ASSERT_TRUE(v.ok()) << v.message();
  // The string has 36 brackets, a quote and 4 more brackets, 41 characters in all. The escaped
  // quote must not end it, or the last four would count as nesting beyond the limit of 2.
  EXPECT_EQ((*v)["a"].get<std::string>().size(), 41u);
}

TEST(BoundedJsonTest, ManySmallContainersAreRefused) {
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += i ? ",{}" : "{}";
  many += "]";
  // The outer array counts too: with 200 empty objects it makes 201 containers, which fit a limit
  // of 201 but not 200.
  EXPECT_TRUE(ParseBounded(many, 4, 201).ok());
  auto refused = ParseBounded(many, 4, 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "JSON has too many elements");
}

TEST(BoundedJsonTest, InvalidJsonIsStillAnError) {
  EXPECT_FALSE(ParseBounded("").ok());
  EXPECT_FALSE(ParseBounded("{\"a\":").ok());
  EXPECT_FALSE(ParseBounded("]]]").ok());
}

}  // namespace
}  // namespace thalonlite::api
