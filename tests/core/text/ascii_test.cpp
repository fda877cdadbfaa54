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

}  // namespace
}  // namespace bp::text
