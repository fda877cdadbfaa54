#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/text/gotext.h"

namespace bp::text {
namespace {

TEST(FormatTime, GoTimeStringInLocalTime) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t(seconds(1700000000));
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(t), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(FormatTime(t + milliseconds(110)), "2023-11-14 22:13:20.11 +0000 UTC");
  EXPECT_EQ(FormatTime(t + std::chrono::nanoseconds(1)), "2023-11-14 22:13:20.000000001 +0000 UTC");
  ::setenv("TZ", "XST7", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(t), "2023-11-14 15:13:20 -0700 XST");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

}  // namespace
}  // namespace bp::text
