// Numbers in the answers of the fake AWS: a value that no whole number of the field's kind can
// hold fails the call with a clear error instead of being cast.
#include "agent/cloud/cloud_api.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace bp::cloud {
namespace {

using testing::CloudWorld;

// Each text goes into the fake's description of db1 and comes back through DescribeDBInstances; a
// bad one fails the whole call, so no instance is returned with a made-up interval.
TEST(CloudApiNumbersTest, MonitoringIntervalsOutsideTheirRangeFailTheCall) {
  // The range includes its lower end: "0" and "90" pass unchanged, "-1" is below it, and "1.5"
  // lies inside but is not whole.
  struct Case {
    const char* interval;
    std::optional<int64_t> want;  // nullopt: the call fails
  } cases[] = {{"60", 60},           {"90", 90},           {"0", 0},
               {"NaN", std::nullopt}, {"inf", std::nullopt}, {"1.7e300", std::nullopt},
               {"-1", std::nullopt},  {"1.5", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    CloudWorld w(nlohmann::json{
        {"instances", {{"db1", {{"DBInstanceClass", "db.r5.large"}, {"MonitoringInterval", c.interval}}}}}});
    auto got = DescribeDBInstances(w.Session().MakeClient(aws::kRds), "db1");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().MonitoringInterval, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), std::string("SerializationError: MonitoringInterval \"") + c.interval +
                                           "\" is not a whole number from 0 to 86400");
    }
  }
}

TEST(CloudApiNumbersTest, EventTimestampsOutsideTheirRangeFailTheCall) {
  struct Case {
    // Kept as JSON so that a timestamp can be sent as an integer or as a floating number:
    // 1700000000123.0 is whole and accepted, 1700000000123.5 is not.
    nlohmann::json timestamp;
    std::optional<int64_t> want;
  } cases[] = {{int64_t{1700000000123}, 1700000000123},
               {1700000000123.0, 1700000000123},
               {1.7e300, std::nullopt},
               {-5, std::nullopt},
               {1700000000123.5, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp.dump());
    CloudWorld w(nlohmann::json{{"log_events", {{"s", {{{"timestamp", c.timestamp}, {"message", "{}"}}}}}}});
    GetLogEventsRequest req;
    req.LogGroupName = "RDSOSMetrics";
    req.LogStreamName = "s";
    // The value is below the -5 case, so that event is delivered and then refused; with a start of
    // 0 the fake would leave it out and the call would not fail.
    req.StartTime = -10;  // the fake answers events at or after it
    auto got = GetLogEvents(w.Session().MakeClient(aws::kCloudWatchLogs), req);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().Timestamp, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Here the code and the name of the field are checked, not the full text.
      EXPECT_EQ(got.error().code(), "SerializationError");
      EXPECT_NE(got.error().message().find("event timestamp"), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace bp::cloud
