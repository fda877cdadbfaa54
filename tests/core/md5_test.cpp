#include "core/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace bp {
namespace {

std::string Hex(const Md5Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

TEST(Md5, KnownAnswers) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Md5(c.in)), c.want) << c.in;
}

// The padding takes one extra block from 56 bytes of tail on: the lengths around the block edges.
TEST(Md5, LengthsAroundTheBlockEdges) {
  struct Case {
    size_t n;
    std::string want;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},
      {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {57, "1c805dd236c35cab25fcb1bc73802c51"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},
      {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},
      {127, "acce2474d6cc8302120d09c818d17ef7"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
      {1000, "10046f077f2082ac19676b8079f1cb1a"},
  };
  for (const Case& c : cases) {
    std::string s;
    for (size_t i = 0; i < c.n; ++i) s += static_cast<char>((i * 7 + 3) & 0xff);
    EXPECT_EQ(Hex(Md5(s)), c.want) << c.n;
  }
}

}  // namespace
}  // namespace bp
