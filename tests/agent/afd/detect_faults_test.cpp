/*
 * Runs the fault-detection task on its own thread, one sample in and one out at a time, and
 * compares the events it reports with a separately written reference model. The faults queue gets
 * an event when a fault starts, the events queue gets one when it ends, and the sample that ends
 * it also carries a count under the faults metric. Stall tests feed the same rates and connections
 * to the reference and expect equal scores; pile-up tests count observations. Settings in cfg have
 * to be made before Start, because the task reads them from then on.
 */
#include "agent/afd/detect_faults.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "agent/afd/ref_model.h"
#include "core/text/gotext.h"
#include "runtime/log/log_capture.h"

namespace bp::afd {
namespace {

constexpr const char* kTput = "docdb.status.opcounters.total";
constexpr const char* kConc = "docdb.status.connections.current";
constexpr const char* kFaults = "docdb.status.brindlepath_faults";
constexpr uint64_t kHost = 0xfeedbeef;

// A nullopt leaves the metric out of the sample, which is not the same as a value of 0: it stands
// for a second in which that input did not arrive.
Sample MakeSample(uint32_t ts, std::optional<double> counter, std::optional<double> conc) {
  Sample s;
  s.Host = kHost;
  s.Timestamp = Ts(ts);
  s.Add(Specimen{"docdb.status.other", 7, 'g'});
  if (counter) s.Add(Specimen{kTput, *counter, 'd'});
  if (conc) s.Add(Specimen{kConc, *conc, 'g'});
  return s;
}

// The task on its own thread with the agent's queues; Finish closes the input and collects
// everything the task put out.
struct Pipeline {
  Chan<Sample> in{400}, out{400};
  Chan<api::Event> events{40}, faults{5};
  Chan<int> exit{1};
  DetectFaultsConfig cfg;
  std::thread task;
  std::vector<Sample> passed;
  std::vector<api::Event> sent, recorded;

  explicit Pipeline(bool pileup = false, bool send_faults = true) {
    cfg.samples_in = &in;
    cfg.samples_out = &out;
    cfg.events = &events;
    cfg.faults = &faults;
    cfg.throughput_metric = kTput;
    cfg.concurrency_metrics = {kConc};
    cfg.faults_metric = kFaults;
    cfg.entity = "DocumentDB Instance";
    cfg.exit = &exit;
    cfg.disable_pileup_detector = !pileup;
    cfg.send_faults = send_faults;
    cfg.uptime = [] { return 100u; };
  }
  void Start() {
    task = std::thread([this] { DetectFaults(cfg); });
  }
  // Sends one sample and, so that the small fault queues never overflow, drains them as it goes.
  void Send(Sample s) {
    ASSERT_TRUE(in.send(std::move(s)));
    // Receiving before the next send keeps the test in step with the task: what the task queued
    // before it passed the sample on is drained below, so a test may look at recorded right after
    // Send.
    auto got = out.recv();
    ASSERT_TRUE(got.has_value());
    passed.push_back(std::move(*got));
    while (auto e = events.try_recv().value) sent.push_back(*e);
    while (auto f = faults.try_recv().value) recorded.push_back(*f);
  }
  void Finish() {
    // The closed input ends the task, and the join has to come before the last draining, or an
    // event still on its way could be missed.
    in.close();
    task.join();
    EXPECT_TRUE(exit.closed());
    while (auto e = events.try_recv().value) sent.push_back(*e);
    while (auto f = faults.try_recv().value) recorded.push_back(*f);
    EXPECT_EQ(out.try_recv().status, RecvStatus::kEmpty);
  }
  ~Pipeline() {
    // An ASSERT that leaves a test early gets here with the task still running; destroying a
    // joinable std::thread would end the whole program.
    if (task.joinable()) {
      in.close();
      out.close();
      task.join();
    }
  }
};

TEST(DetectFaultsTest, StallOfThreeObservations) {
  testing::StderrCapture log;
  Pipeline p;
  p.Start();
  auto ref = ref::RefStall::Default();
  std::mt19937 gen(99);
  double counter = 5e6;
  uint32_t ts = 1700000000;
  double prev = -1;
  auto feed = [&](double rate, double conc) {
    counter += rate;
    // The reference sees what the task derives: 0 for the first observation, then the rate.
    double t = prev < 0 ? 0 : counter - prev;
    prev = counter;
    // The severity is taken before Learn because an observation is judged against those before it;
    // learning first would pull the model toward the stall.
    auto sev = ref.RawSeverity(t, conc);
    ref.Learn(t, conc);
    p.Send(MakeSample(ts++, counter, conc));
    // RawSeverity also returns values below the threshold, which is 6 in RefStall::Default; those
    // are no fault.
    return sev && *sev >= 6 ? sev : std::nullopt;
  };
  // The reference picks no model before it has seen more than 30 observations, and it wants a
  // connections level of at least 4 * 2.1 = 8.4. These 600 rounds of 960 to 1040 operations with
  // 17 to 23 connections meet both.
  for (int i = 0; i < 600; ++i) {
    ASSERT_FALSE(feed(1000 + static_cast<int>(gen() % 81) - 40, 20 + static_cast<int>(gen() % 7) - 3)) << i;
  }
  const uint32_t stall_ts = ts;
  std::vector<double> sevs;
  for (int i = 0; i < 3; ++i) {
    auto s = feed(0, 100);
    ASSERT_TRUE(s.has_value()) << "the reference must see a stall at " << i;
    sevs.push_back(*s);
  }
  ASSERT_FALSE(feed(1000, 20));
  p.Finish();

  ASSERT_EQ(p.recorded.size(), 1u);
  const api::Event& start = p.recorded[0];
  EXPECT_EQ(start.Start, stall_ts);
  EXPECT_EQ(start.Duration, 1);
  EXPECT_DOUBLE_EQ(start.Score, sevs[0]);
  EXPECT_EQ(start.Category, "stall");
  EXPECT_EQ(start.Host, kHost);
  EXPECT_EQ(start.Type, "DocumentDB Instance Stall");
  EXPECT_EQ(start.Metric, kTput);
  EXPECT_EQ(start.Level, "warn");
  EXPECT_EQ(start.Message, text::Sprintf("DocumentDB Instance Stall - Duration 1.00s, Severity %.2f", sevs[0]));

  ASSERT_EQ(p.sent.size(), 1u);
  const api::Event& end = p.sent[0];
  // The closing event carries the worst severity of the stall, while the first event could know
  // just the first one.
  const double top = std::max({sevs[0], sevs[1], sevs[2]});
  EXPECT_EQ(end.UUID, start.UUID);
  EXPECT_EQ(end.Duration, 3);
  EXPECT_DOUBLE_EQ(end.Score, top);
  EXPECT_EQ(end.Message, text::Sprintf("DocumentDB Instance Stall - Duration 3.00s, Severity %.2f", top));

  ASSERT_EQ(p.passed.size(), 604u);
  for (size_t i = 0; i < p.passed.size(); ++i) {
    const Sample& s = p.passed[i];
    EXPECT_EQ(s.Timestamp, 1700000000u + i);
    const bool last = i + 1 == p.passed.size();
    EXPECT_EQ(s.GetNumMetrics(), last ? 4u : 3u) << i;
    if (last) {
      Specimen f = s.Get(kFaults);
      EXPECT_EQ(f.Value, 1);
      EXPECT_EQ(f.Type, 'c');
    }
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("DetectFaults: using docdb.status.connections.current for concurrency\n"), std::string::npos);
  EXPECT_NE(text.find("fault in progress\n"), std::string::npos);
}

// A counter that went back (a server restart) is no throughput at all: a negative rate would
// raise the severity of the stall it seems to be.
TEST(DetectFaultsTest, ACounterThatGoesBackIsNoThroughput) {
  testing::StderrCapture log;
  Pipeline p;
  p.Start();
  auto ref = ref::RefStall::Default();
  std::mt19937 gen(7);
  double counter = 5e6;
  uint32_t ts = 1700000000;
  for (int i = 0; i < 600; ++i) {
    // The task has no earlier counter to subtract from at first and derives 0, so the reference
    // has to learn 0 as well.
    const double rate = i == 0 ? 0 : 1000 + static_cast<int>(gen() % 81) - 40;
    const double conc = 20 + static_cast<int>(gen() % 7) - 3;
    counter += rate;
    ref.Learn(rate, conc);
    p.Send(MakeSample(ts++, counter, conc));
  }
  const auto sev = ref.RawSeverity(0, 100);
  ASSERT_TRUE(sev.has_value()) << "the reference must see a stall";
  // The counter is near 5.6e6 here, so the plain difference would be about -4e6; the expected
  // score is the one the reference gave for a rate of 0.
  p.Send(MakeSample(ts++, counter - 4e6, 100));
  p.Send(MakeSample(ts++, counter - 4e6 + 1000, 20));
  p.Finish();
  ASSERT_EQ(p.recorded.size(), 1u);
  EXPECT_DOUBLE_EQ(p.recorded[0].Score, *sev);
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0].Duration, 1);
}

TEST(DetectFaultsTest, WaitsForTheConcurrencyPointAndDerivesThroughput) {
  testing::StderrCapture log;
  Pipeline p(/*pileup=*/true);
  p.Start();
  p.Send(MakeSample(10, 100, std::nullopt));  // no concurrency yet: passed on, nothing learned
  p.Send(MakeSample(11, 200, std::nullopt));
  // Pile-up at 150 from here: 60 observations fire, whatever the (odd) throughput.
  uint32_t ts = 12;
  p.Send(MakeSample(ts++, 300, 150));
  p.Send(MakeSample(ts++, 250, 150));                // counter went back: throughput 0
  p.Send(MakeSample(ts++, std::nullopt, 150));       // one point only: no observation
  // By now ts is 15, so ts - 1 is second 14 again: the two half samples together make the third
  // observation, and the 56 below bring the count to 59.
  p.Send(MakeSample(ts - 1, 400, std::nullopt));     // ... completed by the same second
  for (int i = 0; i < 56; ++i) p.Send(MakeSample(ts++, 400 + i, 150));
  EXPECT_TRUE(p.recorded.empty()) << "59 observations so far";
  p.Send(MakeSample(ts++, 1000, 150));
  ASSERT_EQ(p.recorded.size(), 1u);
  EXPECT_EQ(p.recorded[0].Category, "pile-up");
  EXPECT_EQ(p.recorded[0].Type, "DocumentDB Instance Stall");
  EXPECT_EQ(p.recorded[0].Score, 15);
  p.Send(MakeSample(ts++, 1100, 5));
  p.Finish();
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.passed[0].GetNumMetrics(), 2u);
  EXPECT_EQ(p.passed.back().Get(kFaults).Value, 1);
  const std::string text = log.Text();
  const std::string line = "DetectFaults: using docdb.status.connections.current for concurrency";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";
}

TEST(DetectFaultsTest, SendFaultsOffStillCounts) {
  testing::StderrCapture log;
  Pipeline p(/*pileup=*/true, /*send_faults=*/false);
  p.Start();
  uint32_t ts = 1;
  // Sixty observations at 100 connections start the pile-up and the next sample ends it. With
  // sending off, the start is still recorded and the count still reaches the sample; just the
  // closing event is held back.
  for (int i = 0; i < 60; ++i) p.Send(MakeSample(ts++, i, 100));
  p.Send(MakeSample(ts++, 100, 1));
  p.Finish();
  EXPECT_EQ(p.recorded.size(), 1u);
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(p.passed.back().Get(kFaults).Value, 1);
  EXPECT_EQ(p.passed.back().Get(kFaults).Type, 'c');
}

TEST(DetectFaultsTest, FullFaultQueueCostsOneBudgetPerBatch) {
  testing::StderrCapture log;
  Pipeline p(/*pileup=*/true);
  p.cfg.forward_budget = std::chrono::milliseconds(30);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(p.faults.try_send(api::Event{}), SendStatus::kOk);
  p.Start();
  uint32_t ts = 1;
  // These sends bypass Pipeline::Send, which would drain the faults queue and make room in it.
  // Finish is avoided below for the same reason.
  for (int i = 0; i < 59; ++i) {
    ASSERT_TRUE(p.in.send(MakeSample(ts++, i, 100)));
    ASSERT_TRUE(p.out.recv().has_value());
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.in.send(MakeSample(ts++, 60, 100)));
  ASSERT_TRUE(p.out.recv().has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The task spends its 30 ms budget on the full queue before it passes the sample on, so the wait
  // shows between this send and receive.
  EXPECT_GE(took, std::chrono::milliseconds(30));
  p.in.close();
  p.task.join();
  EXPECT_EQ(p.faults.size(), 5u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(text.find("] unable to send fault event "), std::string::npos);
  EXPECT_NE(text.find(" to tracker\n"), std::string::npos);
}

}  // namespace
}  // namespace bp::afd
