#include "core/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace bp::text {
namespace {

TEST(AsciiText, TrimAndLowerTouchOnlyAscii) {
  struct Case {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", " \t\n\v\f\r"},
      {"  Orders.Find \r\n", "Orders.Find", "  orders.find \r\n"},
      {"\xc2\xa0X\xc2\xa0", "\xc2\xa0X\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NBSP is not ASCII space
      {"CAF\xc3\x89 Z", "CAF\xc3\x89 Z", "caf\xc3\x89 z"},              // É stays
      {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(LowerAscii(c.in), c.lowered) << c.in;
  }
  EXPECT_EQ(Trim("\r\n x \t", " \t\r\n"), "x");
  EXPECT_EQ(Trim("\vx\v", " \t\r\n"), "\vx\v");
  EXPECT_EQ(Trim("...", "."), "");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('['), '[');
  EXPECT_TRUE(IsAsciiSpace('\v'));
  EXPECT_FALSE(IsAsciiSpace('\0'));
}

// Every byte against its class: only ASCII letters and digits count, whatever the locale says
// of the bytes above 0x7f, and case changes touch ASCII letters alone.
TEST(AsciiText, ClassesAndCaseOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9', upper = i >= 'A' && i <= 'Z', lower = i >= 'a' && i <= 'z';
    EXPECT_EQ(IsAsciiDigit(c), digit) << i;
    EXPECT_EQ(IsAsciiUpper(c), upper) << i;
    EXPECT_EQ(IsAsciiLower(c), lower) << i;
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower) << i;
    EXPECT_EQ(IsAsciiAlnum(c), upper || lower || digit) << i;
    EXPECT_EQ(IsAsciiHexDigit(c), digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F')) << i;
    EXPECT_EQ(IsJsonSpace(c), i == ' ' || i == '\t' || i == '\n' || i == '\r') << i;
    EXPECT_EQ(UpperAscii(c), lower ? static_cast<char>(i - 32) : c) << i;
    EXPECT_EQ(LowerAscii(c), upper ? static_cast<char>(i + 32) : c) << i;
  }
}

TEST(AsciiText, DigitsJsonSpaceAndFolding) {
  struct Case {
    std::string_view s;
    bool digits, json_space;
  } cases[] = {
      {"", false, true},
      {"0123456789", true, false},
      {"12a", false, false},
      {" \t\r\n", false, true},
      {"\v", false, false},
      {"\f ", false, false},
      {"\xd9\xa3", false, false},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllAsciiDigits(c.s), c.digits) << c.s;
    EXPECT_EQ(OnlyJsonSpace(c.s), c.json_space) << c.s;
  }
  EXPECT_TRUE(EqualFoldAscii("InFiNiTy", "infinity"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("inf", "infinity"));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));  // É and é: no ASCII letters either
}

}  // namespace
}  // namespace bp::text
