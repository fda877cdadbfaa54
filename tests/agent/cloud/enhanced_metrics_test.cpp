/*
 * Tests how operating system metrics are taken out of enhanced monitoring messages and how the
 * reader fetches those messages from a log stream. The parser is tested on its own; the fixture
 * then joins a reader to the fake peer, a manual clock and a metric pool. Each OnTick call may
 * send a GetLogEvents request, put the values of an accepted event into the pool or pass an error
 * to the callback, and the tests compare these three with the requests the fake recorded.
 */
#include "agent/cloud/enhanced_metrics.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace bp::cloud {
namespace {

using std::chrono::seconds;
using testing::CloudWorld;

// Items of a list are added up field by field: readIOsPS gives 3 + 4 = 7 and used gives 10 + 5 =
// 15. Negative numbers, strings, booleans, usedPercent, the bare 7 in fileSys and the process list
// are left out, whereas the zero of swap.in is kept.
TEST(EnhancedMetricValuesTest, KnownPartsBecomeGaugesAndListsAreSummed) {
  const std::string msg = R"({
    "engine": "DocDB", "instanceID": "db1", "uptime": "1 day",
    "memory": {"total": 1000, "free": -1, "buffers": 2.5, "note": "x", "flag": true},
    "diskIO": [{"device": "sda", "readIOsPS": 3, "avgQueueLen": 1}, {"readIOsPS": 4, "avgQueueLen": 0.5}],
    "fileSys": [{"name": "/", "used": 10, "usedPercent": 50}, {"used": 5, "usedPercent": 10}, 7],
    "loadAverageMinute": {"one": 0.5},
    "cpuUtilization": {"total": 12.5, "idle": 87.5},
    "network": [{"interface": "eth0", "rx": 100, "tx": -3}],
    "swap": {"in": 0}, "tasks": {"running": 2},
    "processList": [{"cpuUsedPc": 1}]
  })";
  auto got = EnhancedMetricValues(msg);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::map<std::string, double> want = {
      {"aws.aws_rds_os.memory.total", 1000},      {"aws.aws_rds_os.memory.buffers", 2.5},
      {"aws.aws_rds_os.diskio.read_iosps", 7},    {"aws.aws_rds_os.diskio.avg_queue_len", 1.5},
      {"aws.aws_rds_os.filesys.used", 15},        {"aws.aws_rds_os.loadavg.one", 0.5},
      {"aws.aws_rds_os.cpu.total", 12.5},         {"aws.aws_rds_os.cpu.idle", 87.5},
      {"aws.aws_rds_os.network.rx", 100},         {"aws.aws_rds_os.swap.in", 0},
      {"aws.aws_rds_os.tasks.running", 2},
  };
  EXPECT_EQ(*got, want);

  // Text that is not JSON, an array at the top level and an object with no usable part are all
  // errors, not empty results. Only the message for the empty object is fixed.
  for (const char* bad : {"", "not json", "[1,2]", "{}"}) {
    SCOPED_TRACE(bad);
    auto r = EnhancedMetricValues(bad);
    ASSERT_FALSE(r.ok());
    if (std::string(bad) == "{}") {
      EXPECT_EQ(r.error().message(), "empty payload");
    }
  }
}

class EnhancedReaderTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT = 1700000000;
  EnhancedReaderTest() : scoped_(&clock_) { clock_.Set(SysTime(seconds(kT))); }

  // A reader over the fake's log stream "db-ABC" holding one event `age` seconds old.
  std::unique_ptr<CloudWorld> World(const nlohmann::json& extra, int64_t age) {
    nlohmann::json cloud = {
        {"log_events",
         {{"db-ABC", {{{"timestamp", (kT - age) * 1000 + 250}, {"message", R"({"memory":{"total":1000}})"}}}}}}};
    // Keys in extra replace whole top-level entries of the scenario, so passing log_events would
    // drop the default event.
    if (extra.is_object()) cloud.update(extra);
    return std::make_unique<CloudWorld>(cloud);
  }
  // Start times of the GetLogEvents requests so far, checking each request's form and signature.
  std::vector<int64_t> Reads(const CloudWorld& w) {
    std::vector<int64_t> out;
    for (const auto& r : w.Requests("Logs_20140328.GetLogEvents")) {
      EXPECT_TRUE(r["signed_ok"].get<bool>()) << r.dump();
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["logGroupName"], "RDSOSMetrics");
      EXPECT_EQ(body["logStreamName"], "db-ABC");
      EXPECT_EQ(body["startFromHead"], false);
      EXPECT_EQ(body["limit"], 1);
      out.push_back(body["startTime"].get<int64_t>());
    }
    return out;
  }

  // The clock is declared before scoped_, which holds its address, and is therefore destroyed
  // after it. The pool comes later still, so it is created under the manual clock.
  ManualClock clock_;
  ScopedClock scoped_;
  MetricPool pool_{1, seconds(360)};
  std::vector<std::string> errors_;
};

TEST_F(EnhancedReaderTest, ReadsAtTheIntervalWithOneQuickRetryAfterStoredValues) {
  auto w = World(nlohmann::json::object(), 180);  // 180 s old: still used
  EnhancedReader reader(GetLogEventsVia(w->Session().MakeClient(aws::kCloudWatchLogs)), pool_, 3, "db-ABC",
                        SysTime(seconds(kT - 600)), [this](const std::string& p, const Error& e) { errors_.push_back(p + e.message()); });
  std::vector<size_t> reads_after;
  // The clock stands still during these ten calls, so the interval of 3 is counted in calls to
  // OnTick and not in elapsed time.
  for (int tick = 1; tick <= 10; ++tick) {
    reader.OnTick(clock_.Now());
    reads_after.push_back(Reads(*w).size());
  }
  // Reads at ticks 3, 6 (nothing new), 7 (the one quick retry) and 10.
  EXPECT_EQ(reads_after, (std::vector<size_t>{0, 0, 1, 1, 1, 2, 3, 3, 3, 4}));
  const int64_t ts = (kT - 180) * 1000 + 250;
  // After an event is stored, the next read starts one millisecond past its timestamp, so the same
  // event is not returned again. Reads that find nothing leave the start where it is.
  EXPECT_EQ(Reads(*w), (std::vector<int64_t>{(kT - 600) * 1000, ts + 1, ts + 1, ts + 1}));
  EXPECT_TRUE(errors_.empty());
  Sample s = pool_.TakeSample();
  EXPECT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("aws.aws_rds_os.memory.total").Value, 1000);
}

TEST_F(EnhancedReaderTest, EventsOutsideTheWindowAreRefused) {
  // The limits are tight: 180 seconds is accepted in the test above and 181 is refused here, as is
  // an event from the next second.
  struct Case {
    int64_t age;
    const char* error;
  } cases[] = {{181, "CW/GetLogEvents:remote timestamp in the past"},
               {-1, "CW/GetLogEvents:remote timestamp in the future"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    errors_.clear();
    auto w = World(nlohmann::json::object(), c.age);
    EnhancedReader reader(GetLogEventsVia(w->Session().MakeClient(aws::kCloudWatchLogs)), pool_, 1, "db-ABC",
                          SysTime(seconds(kT - 600)),
                          [this](const std::string& p, const Error& e) { errors_.push_back(p + e.message()); });
    reader.OnTick(clock_.Now());
    EXPECT_EQ(errors_, std::vector<std::string>{c.error});
    EXPECT_EQ(pool_.TakeSample().GetNumMetrics(), 0u);
    EXPECT_EQ(reader.request().StartTime, (kT - 600) * 1000) << "a refused event does not move the start";
  }
}

TEST_F(EnhancedReaderTest, RepeatedFailuresAreLoggedWithGrowingGaps) {
  auto w = World({{"always_fail", {{"Logs_20140328.GetLogEvents",
                                    {{"status", 400}, {"code", "ThrottlingException"}, {"message", "Rate exceeded"}}}}}},
                 10);
  int tick = 0;
  std::vector<int> logged_at;
  std::string last;
  EnhancedReader reader(GetLogEventsVia(w->Session().MakeClient(aws::kCloudWatchLogs)), pool_, 1, "db-ABC",
                        clock_.Now(), [&](const std::string& p, const Error& e) {
                          logged_at.push_back(tick);
                          last = p + e.message();
                        });
  for (tick = 0; tick < 40; ++tick) reader.OnTick(SysTime(seconds(kT + tick)));
  EXPECT_EQ(Reads(*w).size(), 40u) << "every turn still reads";
  // The runs of unlogged failures double: 2 between ticks 0 and 3, then 4, 8 and 16. The next run
  // would be 32 long and ends beyond the 40 ticks.
  EXPECT_EQ(logged_at, (std::vector<int>{0, 3, 8, 17, 34}));
  EXPECT_EQ(last.rfind("CW/GetLogEvents:ThrottlingException: Rate exceeded", 0), 0u) << last;
}

}  // namespace
}  // namespace bp::cloud
