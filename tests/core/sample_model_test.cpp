#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/ident.h"
#include "core/metric_name.h"
#include "core/sample.h"
#include "core/ts.h"
#include "core/uptime.h"

namespace bp {
namespace {

TEST(MetricName, ScrubMetricNameComponent) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Hello World!", "hello_world_"},
      {"__a", "a"},
      {"a..b", "a_b"},
      {"bp-docdb-metrics", "bp_docdb_metrics"},
      {"----", ""},
      {"", ""},
      {"\xc3\xa9" "B", "b"},
      {"x\xc3\xa9y", "x_y"},
      {"Db_1?.Coll  Name", "db_1?_coll_name"},
      {"ALL09az", "all09az"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(MetricName, DigestNumbers) {
  EXPECT_EQ(DigestNumbers("a1b22c"), "a?b?c");
  EXPECT_EQ(DigestNumbers("123"), "?");
  EXPECT_EQ(DigestNumbers("abc"), "abc");
  EXPECT_EQ(DigestNumbers("v1.25x-3?"), "v?.?x-??");
  EXPECT_EQ(DigestNumbers(""), "");
}

TEST(Ident, IDFromStringIsTheBigEndianHeadOfMd5) {
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(IDFromString(std::string(100, 'x')), 0xaed563ecafb4bcc5ULL);
}

TEST(Ts, FloorCeilAndWrap) {
  EXPECT_EQ(Ts(59).Floor(60), 0u);
  EXPECT_EQ(Ts(120).Ceil(60), 120u);
  EXPECT_EQ(Ts(121).Ceil(60), 180u);
  EXPECT_EQ(Ts(121).Floor(60), 120u);
  // Unsigned 32-bit arithmetic wraps at the top of the range.
  EXPECT_EQ(Ts(0xFFFFFFFFu).Ceil(0x10), 0u);
}

TEST(Ts, RandomlyWithinNextKnownAnswers) {
  EXPECT_EQ(Ts(0).RandomlyWithinNext(60), 44u);
  EXPECT_EQ(Ts(1700000000).RandomlyWithinNext(40, {0xdeadbeef}), 1700000009u);
  EXPECT_EQ(Ts(1700000020).RandomlyWithinNext(40, {123456789, 7}), 1700000056u);  // only the first seed counts
  EXPECT_EQ(Ts(0xfffffff0u).RandomlyWithinNext(3600, {0x20}), 203u);              // t + r wraps
  for (uint32_t t : {0u, 17u, 1700000000u, 0xFFFFFFFFu}) EXPECT_EQ(Ts(t).RandomlyWithinNext(1, {99}), t);
}

TEST(Ts, NowFollowsTheProcessClock) {
  ManualClock clock(SysTime(std::chrono::milliseconds(1700000000999)));
  ScopedClock scoped(&clock);
  EXPECT_EQ(Ts::Now(), 1700000000u);
  EXPECT_EQ(Ts::FromTime(SysTime(std::chrono::seconds(0x1'0000'0005LL))), 5u);  // truncated to 32 bits
  EXPECT_EQ(Ts(1700000000).Time(), SysTime(std::chrono::seconds(1700000000)));
}

TEST(Sample, AddGetHasAndObservations) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());
  EXPECT_EQ(s.Get("missing").Name, "");
  EXPECT_EQ(s.Get("missing").Type, 0);

  s.Host = 42;
  s.Timestamp = Ts(1000);
  s.Add({"a.b", 1, 'g'});
  s.Add({"a.c", 2, 'c'});
  s.Add({"a.b", 3, 'd'});  // replaces the earlier point
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("a.b"));
  EXPECT_FALSE(s.Has("a"));
  EXPECT_EQ(s.Get("a.b").Value, 3);
  EXPECT_EQ(s.Get("a.b").Type, 'd');

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1000u);
    EXPECT_EQ(o.Rate, 0);
    EXPECT_EQ(o.Value, s.Get(o.Name).Value);
  }
}

TEST(Uptime, FirstTickOnlyStartsTheCount) {
  uint32_t before = GetUptimeSeconds();
  int ticks = 4;
  RunUptimeCounter([&] { return ticks-- > 0; });
  EXPECT_EQ(GetUptimeSeconds() - before, 3u);
  RunUptimeCounter([] { return false; });
  EXPECT_EQ(GetUptimeSeconds() - before, 3u);
}

}  // namespace
}  // namespace bp
