// Whole numbers from AWS answers: only a finite, whole value inside the caller's bounds is
// converted; everything else is refused with an error that names the field and the value.
#include "platform/aws/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace bp::aws {
namespace {

// The widest bounds a caller can give. kMin is exactly -2^63 as a double, but kMax has no exact
// double and rounds up to 2^63.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Both bounds are inclusive: with 0 to 60, 60 passes and 61 does not. The 2^63 case catches a
// check that compares against kMax converted to double, since the two would be equal and the cast
// back would overflow. The -0.5 case catches truncation before the wholeness check, which would
// give 0, a value inside its bounds.
TEST(WholeNumberTest, OnlyFiniteWholeValuesInsideTheBoundsAreConverted) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int64_t lo, hi;
    std::optional<int64_t> want;  // nullopt: refused
  } cases[] = {
      {nan, kMin, kMax, std::nullopt},
      {inf, kMin, kMax, std::nullopt},
      {-inf, kMin, kMax, std::nullopt},
      {1.7e300, kMin, kMax, std::nullopt},
      {-1.7e300, kMin, kMax, std::nullopt},
      {9223372036854775808.0, kMin, kMax, std::nullopt},  // 2^63: one past the range
      {-9223372036854775808.0, kMin, kMax, kMin},
      {-5, 0, 60, std::nullopt},
      {-5, -10, 60, -5},
      {1.5, 0, 60, std::nullopt},
      {-0.5, -10, 60, std::nullopt},
      {61, 0, 60, std::nullopt},
      {60, 0, 60, 60},
      {0, 0, 60, 0},
      {9007199254740992.0, 0, int64_t{1} << 53, int64_t{1} << 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // The text to quote is passed separately from the value, so the message shows it unchanged
    // even when the value is NaN.
    Result<int64_t> got = WholeNumber("MonitoringInterval", c.v, "shown", c.lo, c.hi);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), "SerializationError");
      EXPECT_EQ(got.error().message(), "SerializationError: MonitoringInterval \"shown\" is not a whole number from " +
                                           std::to_string(c.lo) + " to " + std::to_string(c.hi));
    }
  }
}

// The text and JSON forms follow the same rule, but each has its own ways to lose information
// before the bounds are checked.
TEST(WholeNumberTest, TextsAndJsonValues) {
  // Whitespace around the number is ignored and "60.0" counts as whole, but the rest of the text
  // must be used up: "6o" is refused, not read as 6.
  struct TextCase {
    const char* text;
    std::optional<int64_t> want;
  } texts[] = {{"60", 60},   {" 5\n", 5},    {"60.0", 60},        {"NaN", std::nullopt}, {"inf", std::nullopt},
               {"-1", std::nullopt}, {"1.5", std::nullopt}, {"1.7e300", std::nullopt}, {"6o", std::nullopt},
               {"", std::nullopt}};
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = WholeNumberText("MonitoringInterval", c.text, 0, 86400);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  Result<int64_t> shown = WholeNumberText("MonitoringInterval", "1.7e300", 0, 86400);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().message(),
            "SerializationError: MonitoringInterval \"1.7e300\" is not a whole number from 0 to 86400");
  // A long value is quoted only up to its first 40 characters. Searching for the quotes and dots
  // as well pins the cut to exactly that length.
  const std::string long_text(100, '9');
  Result<int64_t> cut = WholeNumberText("MonitoringInterval", long_text, 0, 86400);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("\"" + std::string(40, '9') + "...\""), std::string::npos)
      << cut.error().message();

  // Integers must be compared as integers: 2^53 + 1 would round to 2^53 as a double and slip
  // inside the upper bound. The largest uint64_t would likewise turn negative if cast to int64_t.
  // A string is refused even when it holds a number.
  struct JsonCase {
    nlohmann::json v;
    std::optional<int64_t> want;
  } values[] = {
      {1700000000123, 1700000000123},
      {1700000000123.0, 1700000000123},
      {std::numeric_limits<uint64_t>::max(), std::nullopt},
      {-1, std::nullopt},
      {1.7e300, std::nullopt},
      {1700000000123.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {(int64_t{1} << 53) + 1, std::nullopt},
      {"5", std::nullopt},
  };
  for (const JsonCase& c : values) {
    // JSON has no NaN or infinity, so dump() prints null for both of those cases.
    SCOPED_TRACE(c.v.dump());
    Result<int64_t> got = WholeNumberJson("event timestamp", c.v, 0, int64_t{1} << 53);
    // ASSERT keeps the dereference below from running on a failed result.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace bp::aws
