#include "agent/cloud/metric_pool.h"

#include <gtest/gtest.h>

namespace bp::cloud {
namespace {

using std::chrono::seconds;

TEST(MetricPoolTest, ValuesAgeOutAfterTheTimeOutForGood) {
  SysTime now{seconds(1700000000)};
  MetricPool pool(42, seconds(360), [&now] { return now; });
  pool.Update("aws.a", 'g', 1);
  now += seconds(1);
  pool.Update("aws.b", 'g', 2);
  pool.Update("aws.a", 'g', 3);  // a later update replaces the value and renews its age
  now += seconds(359);           // a: 359 s old, b: 359 s old

  Sample s = pool.TakeSample();
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, 1700000360u);
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Get("aws.a").Value, 3);
  EXPECT_EQ(s.Get("aws.a").Type, 'g');

  now += seconds(1);  // exactly 360 s: gone
  pool.Update("aws.c", 'g', 4);
  s = pool.TakeSample();
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_TRUE(s.Has("aws.c"));

  now += seconds(361);
  EXPECT_EQ(pool.TakeSample().GetNumMetrics(), 0u);
  now -= seconds(361);  // a clock that steps back does not bring dropped values back
  EXPECT_EQ(pool.TakeSample().GetNumMetrics(), 0u);
  pool.Update("aws.a", 'g', 5);
  EXPECT_EQ(pool.TakeSample().Get("aws.a").Value, 5);
}

}  // namespace
}  // namespace bp::cloud
