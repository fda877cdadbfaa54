// The self-metrics as the metrics sender receives them: names, types and values of the API
// traffic after scripted traffic, and of the dropped ticks after scripted drops.
#include "runtime/selfmetrics/self_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/ts.h"

namespace bp::selfmetrics {
namespace {

using Points = std::map<std::string, std::pair<double, char>>;

Points PointsOf(const Sample& s) {
  Points out;
  for (const auto& [name, p] : s.GetAll()) out[name] = {p.Value, p.Type};
  return out;
}

SysTime At(int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

TEST(ApiTrafficTest, TotalsEveryTickAndGrowthOnlyWhenThereWasTraffic) {
  struct Step {
    ApiTraffic traffic;
    Points want;
  };
  const std::vector<Step> steps = {
      // The first report carries everything since the start as growth.
      {{3, 300, {{"hosts", 200}, {"events", 100}}},
       {{"agents.bp_docdb_metrics.api.total.req_count", {3, 'd'}},
        {"agents.bp_docdb_metrics.api.total.bytes_sent", {300, 'd'}},
        {"agents.bp_docdb_metrics.api.hosts.bytes_sent", {200, 'd'}},
        {"agents.bp_docdb_metrics.api.events.bytes_sent", {100, 'd'}},
        {"agents.all.api.total.req_count", {3, 'c'}},
        {"agents.all.api.total.bytes_sent", {300, 'c'}}}},
      // A second without traffic: the totals alone.
      {{3, 300, {{"hosts", 200}, {"events", 100}}},
       {{"agents.bp_docdb_metrics.api.total.req_count", {3, 'd'}},
        {"agents.bp_docdb_metrics.api.total.bytes_sent", {300, 'd'}},
        {"agents.bp_docdb_metrics.api.hosts.bytes_sent", {200, 'd'}},
        {"agents.bp_docdb_metrics.api.events.bytes_sent", {100, 'd'}}}},
      // Growth since the last report, not since the start; family names are scrubbed.
      {{5, 380, {{"hosts", 250}, {"events", 100}, {"Query-Samples", 30}}},
       {{"agents.bp_docdb_metrics.api.total.req_count", {5, 'd'}},
        {"agents.bp_docdb_metrics.api.total.bytes_sent", {380, 'd'}},
        {"agents.bp_docdb_metrics.api.hosts.bytes_sent", {250, 'd'}},
        {"agents.bp_docdb_metrics.api.events.bytes_sent", {100, 'd'}},
        {"agents.bp_docdb_metrics.api.query_samples.bytes_sent", {30, 'd'}},
        {"agents.all.api.total.req_count", {2, 'c'}},
        {"agents.all.api.total.bytes_sent", {80, 'c'}}}},
      // A request that sent no bytes grows only the request count.
      {{6, 380, {{"hosts", 250}, {"events", 100}, {"Query-Samples", 30}}},
       {{"agents.bp_docdb_metrics.api.total.req_count", {6, 'd'}},
        {"agents.bp_docdb_metrics.api.total.bytes_sent", {380, 'd'}},
        {"agents.bp_docdb_metrics.api.hosts.bytes_sent", {250, 'd'}},
        {"agents.bp_docdb_metrics.api.events.bytes_sent", {100, 'd'}},
        {"agents.bp_docdb_metrics.api.query_samples.bytes_sent", {30, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}}}},
  };

  Chan<SysTime> ticks(1);
  Chan<Sample> out(0);  // every put waits for the reader
  size_t next = 0;
  std::atomic<int> oks = 0;
  std::thread task([&] {
    GetApiTraffic(out, 42, "bp-docdb-metrics", ticks, [&] { return steps[next].traffic; }, [&] { ++oks; });
  });
  for (size_t i = 0; i < steps.size(); ++i) {
    next = i;
    ASSERT_TRUE(ticks.send(At(1700000000 + static_cast<int64_t>(i))));
    std::optional<Sample> s = out.recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp.seconds(), 1700000000u + i);
    EXPECT_EQ(PointsOf(*s), steps[i].want) << "step " << i;
  }
  ticks.close();
  task.join();
  EXPECT_EQ(oks.load(), static_cast<int>(steps.size()));
  EXPECT_EQ(out.try_recv().status, RecvStatus::kEmpty);
}

// A timer the test ticks by hand; its stop is recorded in the test's flag, which outlives it.
class ManualTimer : public aggregator::TickSource {
 public:
  explicit ManualTimer(std::atomic<bool>* stopped) : stopped_(stopped) {}
  Chan<SysTime>& C() override { return ch_; }
  void Stop() override { *stopped_ = true; }

 private:
  std::atomic<bool>* stopped_;
  Chan<SysTime> ch_{1};
};

// Leaves `n` ticks undelivered on a new subscription `name` of `t`.
std::shared_ptr<Subscriber> Drop(Ticker& t, const std::string& name, int n, int64_t& clock) {
  auto sub = t.Subscribe(name);
  sub->C();
  for (int i = 0; i <= n; ++i) t.deliver(At(clock++));
  return sub;
}

TEST(MissedTicksTest, TotalsEverySecondDetailsWhenATickerChangedEndsOnceAllStopped) {
  std::vector<std::shared_ptr<Ticker>> tickers = {Ticker::NewManual(), Ticker::NewManual(), Ticker::NewManual()};
  std::atomic<ManualTimer*> timer = nullptr;
  std::atomic<bool> timer_stopped = false;
  MissedTicksOptions o;
  o.new_timer = [&](Duration period) {
    EXPECT_EQ(period, std::chrono::seconds(1));
    auto t = std::make_unique<ManualTimer>(&timer_stopped);
    timer.store(t.get());
    return t;
  };
  Chan<Sample> out(0);
  std::atomic<bool> returned = false;
  std::thread task([&] {
    GetMissedMultiticks(out, 7, "bp-docdb-metrics", tickers, o);
    returned = true;
  });
  int64_t second = 1700000100;
  auto tick = [&]() -> Points {
    while (timer.load() == nullptr) std::this_thread::yield();
    EXPECT_TRUE(timer.load()->C().send(At(second)));
    std::optional<Sample> s = out.recv();
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(s->Timestamp.seconds(), static_cast<uint32_t>(second));
    ++second;
    return PointsOf(*s);
  };
  const std::string total = "agents.bp_docdb_metrics.dropped_ticks";
  int64_t ts = 1;

  EXPECT_EQ(tick(), (Points{{total, {0, 'c'}}}));

  auto status = Drop(*tickers[0], "getStatus", 3, ts);
  EXPECT_EQ(tick(), (Points{{total, {3, 'c'}}, {"agents.bp_docdb_metrics.getstatus.dropped_ticks", {3, 'g'}}}));
  // No change since: only the running total, which stays a 'c' point.
  EXPECT_EQ(tick(), (Points{{total, {3, 'c'}}}));

  // A change on another ticker reports that ticker's subscriptions only; a subscription whose
  // scrubbed name is empty gets no point of its own but counts in the total.
  auto dbs = Drop(*tickers[1], "Databases Size", 2, ts);
  auto odd = Drop(*tickers[2], "--", 1, ts);
  EXPECT_EQ(tick(), (Points{{total, {6, 'c'}}, {"agents.bp_docdb_metrics.databases_size.dropped_ticks", {2, 'g'}}}));

  // More drops on a ticker report every non-zero subscription of it; the two ticks delivered
  // for the new subscription also found getStatus's slot still full.
  auto vars = Drop(*tickers[0], "getVariables", 1, ts);
  EXPECT_EQ(tick(), (Points{{total, {9, 'c'}},
                            {"agents.bp_docdb_metrics.getstatus.dropped_ticks", {5, 'g'}},
                            {"agents.bp_docdb_metrics.getvariables.dropped_ticks", {1, 'g'}}}));

  // Stopped tickers still count in the total while one is running.
  tickers[0]->Stop();
  tickers[1]->Stop();
  EXPECT_EQ(tick(), (Points{{total, {9, 'c'}}}));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(timer_stopped.load());

  // The last stop ends the reporter at once, without waiting for the timer's next tick.
  tickers[2]->Stop();
  task.join();
  EXPECT_TRUE(timer_stopped.load());
  EXPECT_EQ(out.try_recv().status, RecvStatus::kEmpty) << "a sample after the last ticker stopped";
  for (auto* s : {status.get(), dbs.get(), odd.get(), vars.get()}) s->Unsubscribe();
}

}  // namespace
}  // namespace bp::selfmetrics
