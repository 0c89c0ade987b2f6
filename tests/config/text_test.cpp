/*
 * Checks the text helpers as plain functions from input to result, mostly from tables of edge
 * cases whose inputs are printed when a row does not match.
 */
#include "dispatcher/config/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, CaseAndTrim) {
  // The byte 0xC4 is a capital letter in Latin-1 but must come back unchanged.
  EXPECT_EQ(text::to_lower("AbC-1\xC4"), "abc-1\xC4");
  EXPECT_EQ(text::to_upper("com7"), "COM7");
  EXPECT_EQ(text::trim(" \t a b \t"), "a b");
  EXPECT_EQ(text::trim("\n x \n"), "\n x \n");  // only blanks and tabs
  EXPECT_EQ(text::trim("  "), "");
}

TEST(Text, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::split("COM1,COM2", ','), (V{"COM1", "COM2"}));
  EXPECT_EQ(text::split("COM1", ','), (V{"COM1"}));
  // The item count is the number of separators plus one: three commas give four items here, and
  // the empty text below gives one empty item.
  EXPECT_EQ(text::split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(text::split("", '|'), (V{""}));
}

// The two parsers differ on purpose-built rows: for "0x0745" atoi stops at the x and gives 0,
// while parse_match_number reads hex 0x745; for "12" atoi gives 12 and parse_match_number 0. Both
// stop at their type's maximum for 99999999999.
TEST(Text, Numbers) {
  struct Case {
    const char* in;
    int32_t atoi;
    uint32_t match;
  } cases[] = {
      {"0x0745", 0, 0x745}, {"745", 745, 745}, {"12", 12, 0},     {"0X1F", 0, 0x1f},
      {"  -42x", -42, 0},   {"abc", 0, 0},     {"4x", 4, 0},      {"", 0, 0},
      {"99999999999", 2147483647, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::atoi(c.in), c.atoi) << c.in;
    EXPECT_EQ(text::parse_match_number(c.in), c.match) << c.in;
  }
  // Starts at 3 to show that a failed scan leaves the output untouched.
  int32_t v = 3;
  EXPECT_FALSE(text::scan_int("abc", v));
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(text::scan_int(" 4x", v));
  EXPECT_EQ(v, 4);
  EXPECT_EQ(text::parse_number("0x10"), 16u);
  EXPECT_EQ(text::parse_number("10"), 10u);
}

TEST(Text, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"SCANNER*", "SCANNER 2000", true}, {"SCAN?ER", "SCANNER", true}, {"SCAN?ER", "SCANER", false},
      {"*", "", true},                    {"", "", true},               {"", "X", false},
      {"A\\*B", "A*B", true},             {"A\\*B", "AXB", false},      {"A\\?", "A?", true},
      {"abc", "ABC", false},              {"*2000", "SCANNER 2000", true}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  // The pattern must cover the whole text: a*b*c takes "axxbyyc" with xx and yy under the stars,
  // but not "axxbyy". A backslash makes the next star or question mark literal.
  for (const auto& c : cases) EXPECT_EQ(text::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
