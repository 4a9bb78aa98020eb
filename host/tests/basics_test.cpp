// The small text helpers shared by every layer.

#include "framework/basics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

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

TEST(UniqueFd, CloseReportsTheSystemsErrorAndGivesTheDescriptorUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  EXPECT_EQ(reader.close(), 0);
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // really closed
  EXPECT_EQ(reader.close(), 0);              // nothing held: nothing to report

  // A descriptor already closed behind its owner's back: close says so.
  UniqueFd writer(ends[1]);
  ASSERT_EQ(::close(ends[1]), 0);
  EXPECT_EQ(writer.close(), EBADF);
  EXPECT_FALSE(writer.valid());
}
