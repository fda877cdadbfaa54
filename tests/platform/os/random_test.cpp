#include "platform/os/random.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bp::os
