// The small text helpers shared by every layer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/basics.h"

using namespace mirvo;

TEST(LowerAscii, LowersAsciiLettersOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com"},
      {"Anthropic-1.0_X", "anthropic-1.0_x"},
      {"ÄÖ 棠屿 @[`{", "ÄÖ 棠屿 @[`{"},  // UTF-8 bytes and the neighbours of A-Z/a-z stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_ascii(c.in), c.out) << c.in;
}

TEST(LowerAscii, StartsWithIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(starts_with_ascii_nocase("HTTP://x", "http://"));
  EXPECT_FALSE(starts_with_ascii_nocase("HTT", "http"));
  EXPECT_FALSE(starts_with_ascii_nocase("@BC", "`bc"));
}

TEST(DumpJson, CompactUtf8AndInvalidBytesReplaced) {
  EXPECT_EQ(dump_json(nlohmann::json{{"a", "棠屿"}, {"b", {1, 2}}}), R"({"a":"棠屿","b":[1,2]})");
  EXPECT_EQ(dump_json(nlohmann::json("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
}
