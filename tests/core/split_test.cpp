#include "core/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bp {
namespace {

TEST(Split, PiecesAsGoStringsSplitGivesThem) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {",", ",", {"", ""}},
      {"ns@(a,b)", "@(", {"ns", "a,b)"}},
      {"x@(@(y", "@(", {"x", "", "y"}},
      {"a@(", "@(", {"a", ""}},
      {"@", "@(", {"@"}},  // a partial separator is no separator
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto piece : Split(c.text, c.sep)) got.emplace_back(piece);
    EXPECT_EQ(got, c.want) << "text " << c.text << " sep " << c.sep;
  }
}

}  // namespace
}  // namespace bp
