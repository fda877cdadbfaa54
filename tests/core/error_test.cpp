#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace bp {
namespace {

TEST(Error, IsComparesTheCodeItWasMadeWithNeverTheText) {
  EXPECT_TRUE(Error::Coded("EOF", "EOF").Is("EOF"));
  EXPECT_FALSE(Error::New("EOF").Is("EOF")) << "an uncoded error whose text happens to match";
  EXPECT_FALSE(Error::Coded("ServerSelection", "x: no reachable servers").Is("no reachable servers"));
  EXPECT_FALSE(Error().Is(""));
}

TEST(Result, HoldsExactlyOneOfValueAndError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_EQ(v.value(), 7);
  EXPECT_FALSE(v.error());

  Result<std::string> e = Error::New("boom");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "boom");
}

TEST(Result, ReadingTheValueOfAnErrorThrowsWithTheErrorsText) {
  Result<std::string> r = Error::Coded("E1", "the disk is gone");
  const Result<std::string>& cr = r;
  auto expect_throw = [](auto&& read) {
    try {
      read();
      ADD_FAILURE() << "no throw";
    } catch (const BadResultAccess& e) {
      EXPECT_NE(std::string(e.what()).find("the disk is gone"), std::string::npos) << e.what();
    }
  };
  expect_throw([&] { (void)*r; });
  expect_throw([&] { (void)r.value(); });
  expect_throw([&] { (void)r->size(); });
  expect_throw([&] { (void)*cr; });
  expect_throw([&] { (void)cr.value(); });
  expect_throw([&] { (void)cr->size(); });
  // Before the check an int error read as 0 at -O2, and nothing noticed.
  EXPECT_THROW((void)*Result<int>(Error::New("boom")), BadResultAccess);
}

TEST(Result, BuiltFromAnErrorThatIsNotSetThrows) {
  // Once this reported ok() while holding no value.
  EXPECT_THROW({ Result<int> r = Error(); (void)r; }, BadResultAccess);
}

}  // namespace
}  // namespace bp
