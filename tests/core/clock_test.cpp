#include "core/clock.h"

#include <gtest/gtest.h>

namespace bp {
namespace {

TEST(Clock, ManualClockReplacesTheProcessClockForAScope) {
  ManualClock manual(SysTime(std::chrono::seconds(1000)));
  {
    ScopedClock scoped(&manual);
    EXPECT_EQ(Now(), SysTime(std::chrono::seconds(1000)));
    manual.Advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(Now(), SysTime(std::chrono::milliseconds(1001500)));
  }
  EXPECT_GT(Now(), SysTime(std::chrono::seconds(1700000000)));
}

}  // namespace
}  // namespace bp
