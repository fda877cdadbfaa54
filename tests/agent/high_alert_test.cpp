#include "agent/high_alert.h"

#include <gtest/gtest.h>

namespace bp {
namespace {

using std::chrono::seconds;

TEST(HighAlertTest, FaultsOneSecondApartKeepItOnAndTheEndIsReportedOnce) {
  const SysTime t0(seconds(1700000000));
  HighAlert ha(seconds(10), t0);
  EXPECT_FALSE(ha.OnTick(t0 + seconds(1)));
  EXPECT_FALSE(ha.on()) << "no fault yet: infinitely long ago";

  int s = 1;
  for (; s <= 5; ++s) {
    ha.OnFault();  // stamped with the tick at s
    EXPECT_FALSE(ha.OnTick(t0 + seconds(s + 1)));
    EXPECT_TRUE(ha.on());
  }
  // Last fault at tick t0+5; d = 10 is still within, d = 11 ends it.
  EXPECT_FALSE(ha.OnTick(t0 + seconds(15)));
  EXPECT_TRUE(ha.on());
  EXPECT_TRUE(ha.OnTick(t0 + seconds(16)));
  EXPECT_FALSE(ha.on());
  EXPECT_FALSE(ha.OnTick(t0 + seconds(17))) << "logged once";
}

TEST(HighAlertTest, FaultBeforeTheFirstTickUsesTheStartTime) {
  const SysTime t0(seconds(1700000000));
  HighAlert ha(seconds(3), t0);
  ha.OnFault();
  EXPECT_FALSE(ha.OnTick(t0 + seconds(3)));
  EXPECT_TRUE(ha.on());
  EXPECT_TRUE(ha.OnTick(t0 + seconds(4)));
}

}  // namespace
}  // namespace bp
