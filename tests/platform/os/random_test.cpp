#include "platform/os/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace bp::os {
namespace {

TEST(Random, GivesFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = Rand();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
}

TEST(Random, RandomBytesFillsTheWholeBufferAndReportsTheSystemError) {
  std::array<unsigned char, 4096> a{}, b{};
  ASSERT_FALSE(RandomBytes(a.data(), a.size()));
  ASSERT_FALSE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // A tail left unfilled would show as a run of zeros at the end.
  EXPECT_NE(std::count(a.end() - 64, a.end(), 0), 64);
  EXPECT_FALSE(RandomBytes(nullptr, 0));

  Error err = RandomBytes(nullptr, 16);  // the system refuses to write there
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "getrandom: bad address");
}

}  // namespace
}  // namespace bp::os
