#include "core/text/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace bp::text {
namespace {

TEST(ForLog, EscapesEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"x\n2024/03/05 14:07:09 [ERROR] pid[1] forged", "x\\n2024/03/05 14:07:09 [ERROR] pid[1] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {"nel\xc2\x85" "c1\xc2\x9f", "nel\\u0085c1\\u009f"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6"},  // printable stays
      {"bad\xff\xc2", "bad\xff\xc2"},  // invalid UTF-8 cannot break a line: left alone
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForLog(c.in), c.want) << c.in;
}

TEST(ForLog, CutsLongTextAtACharacterBoundaryAndSaysHowLongItWas) {
  EXPECT_EQ(ForLog(std::string(10, 'a'), 4), "aaaa...(10 bytes)");
  EXPECT_EQ(ForLog("abcd", 4), "abcd");
  EXPECT_EQ(ForLog("ab\xc3\xa9z", 3), "ab...(5 bytes)");  // never half of the é
  EXPECT_EQ(ForLog("\n\n\n", 2), "\\n\\n...(3 bytes)");   // the cut counts the text, not the escapes
  EXPECT_EQ(CutUtf8("ab\xc3\xa9z", 4), "ab\xc3\xa9");
  EXPECT_EQ(CutUtf8("abc", 10), "abc");
}

}  // namespace
}  // namespace bp::text
