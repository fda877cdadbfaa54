#include "agent/entry/orderly_stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

namespace bp::entry {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the marker prints as `want`.
bool MarkerBecomes(const process::CleanupState& m, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (m.Print() == want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A pipeline of stand-in tasks shaped like the agent's: a ticked sampler writing status samples,
// a detector passing them on, a metrics sender, a query link and a sample handler. Each records
// when it ended, so the test sees the stop's order.
class StopPipeline {
 public:
  StopPipeline() {
    t.gen_databases_ticker = Ticker::NewManual();
    t.gen_tables_ticker = Ticker::NewManual();
    t.process_ticker.Set(Ticker::NewManual());
    t.in_samples.Set(std::make_shared<Chan<Sample>>(400));
    t.out_samples.Set(std::make_shared<Chan<Sample>>(400));
    auto link = std::make_shared<LinkControl>();
    t.capture_agent_link_closer.Set(link);
    auto query_samples = std::make_shared<Chan<int>>(256);
    t.close_query_samples.Set([query_samples] { query_samples->close(); });
    t.close_digest_queue.Set([this] { ended.send("digest queue closed"); });

    auto in = t.in_samples.Get();
    auto out = t.out_samples.Get();
    auto sub = t.process_ticker.Get()->Subscribe("getStatus");
    tasks.emplace_back([this, sub, in] {
      auto& ticks = sub->C();
      while (ticks.recv()) in->send(Sample{});
      // Recorded before the unsubscribe: that is what lets the stop go on to close the sample
      // queue, so an end recorded after it could come after the detector's.
      ended.send("sampler");
      sub->Unsubscribe();
    });
    t.detect_faults_exited->try_recv();
    tasks.emplace_back([this, in, out] {
      while (auto s = in->recv()) out->send(*s);
      ended.send("detector");
      t.detect_faults_exited->try_send(1);
    });
    t.send_to_aggr_exited->try_recv();
    tasks.emplace_back([this, out] {
      while (out->recv()) {
      }
      if (hang_sender) release.wait();
      ended.send("sender");
      t.send_to_aggr_exited->try_send(1);
    });
    tasks.emplace_back([this, link] {
      link->exit_request.wait();
      ended.send("link");
      link->exit_completed.close();
    });
    t.handle_samples_exited->try_recv();
    tasks.emplace_back([this, query_samples] {
      while (query_samples->recv()) {
      }
      ended.send("handler");
      t.handle_samples_exited->close();
    });
    tasks.emplace_back([this] {
      t.cancel_connect_to_db.wait();
      ended.send("connection");
      t.exited_connect_to_db.close();
    });
  }
  ~StopPipeline() {
    release.close();
    for (auto& th : tasks) th.join();
  }

  std::vector<std::string> EndOrder() {
    std::vector<std::string> v;
    for (auto r = ended.try_recv(); r.ok(); r = ended.try_recv()) v.push_back(*r.value);
    return v;
  }

  StopTargets t;
  Chan<std::string> ended{32};
  Done release;
  bool hang_sender = false;
  std::vector<std::thread> tasks;
};

size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(ShutdownTasks, DrainsThePipelineStageByStage) {
  StopPipeline p;
  p.t.process_ticker.Get()->deliver(SysTime(1700000000s));
  process::CleanupState marker;
  EXPECT_TRUE(ShutdownTasks(p.t, process::Signal{SIGTERM, "terminated"}, marker));
  EXPECT_EQ(marker.Print(), "exitedConnectToDB");

  std::vector<std::string> order = p.EndOrder();
  ASSERT_EQ(order.size(), 7u) << ::testing::PrintToString(order);
  // Each reader ends only after its writers; the digest queue is closed after the detector.
  EXPECT_LT(IndexOf(order, "sampler"), IndexOf(order, "detector"));
  EXPECT_LT(IndexOf(order, "detector"), IndexOf(order, "digest queue closed"));
  EXPECT_LT(IndexOf(order, "detector"), IndexOf(order, "sender"));
  EXPECT_LT(IndexOf(order, "link"), IndexOf(order, "handler"));
  EXPECT_LT(IndexOf(order, "sender"), IndexOf(order, "handler"));
  EXPECT_TRUE(p.t.process_ticker.Get()->FinishCh().closed());
  EXPECT_TRUE(p.t.explain_en_ch.closed());

  // A late writer after the stop loses its value instead of faulting.
  EXPECT_FALSE(p.t.out_samples.Get()->send(Sample{}));
  EXPECT_FALSE(p.t.in_samples.Get()->send(Sample{}));
}

TEST(ShutdownTasks, SkipsWhatWasNeverMadeOrStarted) {
  // A stop during the start-up: no ticker, no sample queues, no link, every exit token still in
  // place; only the connection's signal is awaited.
  StopTargets t;
  t.exited_connect_to_db.close();
  process::CleanupState marker;
  EXPECT_TRUE(ShutdownTasks(t, process::Signal{SIGINT, "interrupt"}, marker));
  EXPECT_TRUE(t.cancel_connect_to_db.closed());
}

TEST(ShutdownTasks, MarkerNamesTheStepAHungTaskHoldsUp) {
  StopPipeline p;
  p.hang_sender = true;
  process::CleanupState marker;
  std::thread stop([&] { ShutdownTasks(p.t, process::Signal{SIGTERM, "terminated"}, marker); });
  EXPECT_TRUE(MarkerBecomes(marker, "sendToAggrExited"));
  p.release.close();
  stop.join();
  EXPECT_EQ(marker.Print(), "exitedConnectToDB");
}

// Waits that would outlive what they wait for: a reporter whose service call only ends when the
// requests are cancelled, and a sampler blocked on the full queue of that reporter, which stops
// reading once its ticks end. The stop must end both rather than wait out its limit.
TEST(ShutdownTasks, EndsRequestsInFlightAndSendsToQueuesWhoseReaderLeft) {
  StopTargets t;
  auto ticker = Ticker::NewManual();
  t.process_ticker.Set(ticker);
  t.exited_connect_to_db.close();
  Done requests_cancelled;
  bool ticker_stopped_at_cancel = true;
  bool stopping_at_cancel = false;
  std::chrono::steady_clock::time_point drain_deadline{};
  const auto stop_began = std::chrono::steady_clock::now();
  t.cancel_requests = [&](std::chrono::steady_clock::time_point deadline) {
    ticker_stopped_at_cancel = ticker->Stopped();
    stopping_at_cancel = t.stopping.closed();
    drain_deadline = deadline;
    requests_cancelled.close();
  };
  Chan<int> events(1);
  t.close_report_queues = [&events] { events.close(); };

  auto reporter_sub = ticker->Subscribe("sendEvents");
  auto sampler_sub = ticker->Subscribe("getStatus");
  Chan<SysTime>& reporter_ticks = reporter_sub->C();
  Chan<SysTime>& sampler_ticks = sampler_sub->C();
  ASSERT_TRUE(events.send(1));  // full: the reporter is busy in its call
  std::thread reporter([&] {
    requests_cancelled.wait();  // the service call in flight
    while (reporter_ticks.recv()) {
    }
    reporter_sub->Unsubscribe();
  });
  std::thread sampler([&] {
    sampler_ticks.recv();
    events.send(2);  // blocks: the queue is full and its reader is gone
    sampler_sub->Unsubscribe();
  });
  ticker->deliver(SysTime(1700000000s));
  for (int i = 0; i < 1000 && events.blocked_senders() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(events.blocked_senders(), 1u);

  process::CleanupState marker;
  Done stopped;
  std::thread stop([&] {
    ShutdownTasks(t, process::Signal{SIGTERM, "terminated"}, marker);
    stopped.close();
  });
  const bool finished = stopped.wait_for(10s);
  if (!finished) {  // release everything so the test can report instead of hanging
    requests_cancelled.close();
    events.close();
  }
  stop.join();
  reporter.join();
  sampler.join();
  EXPECT_TRUE(finished) << marker.Print();
  EXPECT_FALSE(ticker_stopped_at_cancel);  // cancelled first, before the tickers stop
  EXPECT_TRUE(stopping_at_cancel);
  // The stages drained last may still make requests, within the stop's limit.
  EXPECT_GT(drain_deadline, stop_began);
  EXPECT_LE(drain_deadline, std::chrono::steady_clock::now() + process::kGracefulExitLimit);
  EXPECT_TRUE(ticker->FinishCh().closed());
}

// At the time-out the marker says which holders the tickers still wait for.
TEST(ShutdownTasks, TickerMarkerNamesTheSubscriptionsStillHeld) {
  StopTargets t;
  t.gen_databases_ticker = Ticker::NewManual();
  t.process_ticker.Set(Ticker::NewManual());
  t.exited_connect_to_db.close();
  auto sizes = t.gen_databases_ticker->Subscribe("genDatabases");
  auto status = t.process_ticker.Get()->Subscribe("getStatus");
  auto events = t.process_ticker.Get()->Subscribe("sendEvents");
  process::CleanupState marker;
  std::thread stop([&] { ShutdownTasks(t, process::Signal{SIGTERM, "terminated"}, marker); });
  EXPECT_TRUE(MarkerBecomes(marker, "process-wide ticker (still subscribed: genDatabases, getStatus, sendEvents)"));
  sizes->Unsubscribe();
  events->Unsubscribe();
  EXPECT_TRUE(MarkerBecomes(marker, "process-wide ticker (still subscribed: getStatus)"));
  status->Unsubscribe();
  stop.join();
  EXPECT_EQ(marker.Print(), "exitedConnectToDB");
}

TEST(ShutdownTasks, WaitsForTheConnectionCall) {
  StopTargets t;
  process::CleanupState marker;
  std::thread stop([&] { ShutdownTasks(t, process::Signal{SIGTERM, "terminated"}, marker); });
  EXPECT_TRUE(MarkerBecomes(marker, "exitedConnectToDB"));
  EXPECT_TRUE(t.cancel_connect_to_db.closed());
  t.exited_connect_to_db.close();
  stop.join();
}

}  // namespace
}  // namespace bp::entry
