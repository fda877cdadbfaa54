#include "runtime/aggregator/metrics_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/process_exit.h"
#include "peers/aggregator_listener.h"
#include "runtime/aggregator/test_support.h"
#include "runtime/log/log_capture.h"

namespace bp::aggregator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr uint32_t kSec = 1700000000;
const SysTime kSecStart = SysTime(std::chrono::seconds(kSec));

Sample Old(const std::vector<Specimen>& pts) {
  Sample s;
  s.Host = 9;
  s.Timestamp = Ts(kSec - 1);  // an earlier second: written at once, not paced
  for (const auto& p : pts) s.Add(p);
  return s;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Member order matters: the clock and channel are declared before the thread that uses them. The
// destructor closes the channel and joins first, while all members are still alive; without the
// join, a test that returns early would destroy a running thread and terminate the process.
struct SenderTask {
  bp::testing::StderrCapture err;
  ManualClock clock{kSecStart + 100ms};
  ScopedClock use_clock{&clock};
  bp::testing::SenderDriver driver;
  Chan<Sample> samples{400};
  std::thread task;
  ~SenderTask() {
    samples.close();
    if (task.joinable()) task.join();
  }
};

TEST(MetricsSender, SkipsThePathAndUsesTheUdpAddressInEitherForm) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    bp::testing::AggregatorListener peer;
    SenderTask t;
    Options opts;
    opts.sender = t.driver.Seams();
    std::vector<std::string> uris = {"/var/run/brindlepath/bp-aggregator/ipc.gob", peer.address()};
    t.task = std::thread([&] { SendToFirstUsableAggregator(uris, binary, "bp-docdb-metrics", t.samples, opts); });
    t.driver.Send(t.samples, Old({{"docdb.status.connections.current", 12, 'g'}}));
    t.samples.close();
    t.task.join();

    auto recs = peer.WaitFor(2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["kind"], "empty");  // the probe
    EXPECT_EQ(recs[1]["kind"], binary ? "frame" : "text");
    ASSERT_EQ(recs[1]["points"].size(), 2u);
    EXPECT_EQ(recs[1]["points"][0]["name"], "agents.bp_docdb_metrics.metrics_sent.count");
    EXPECT_EQ(recs[1]["points"][1]["name"], "docdb.status.connections.current");
    if (!binary) {
      EXPECT_EQ(recs[1]["lines"][1], "9 docdb.status.connections.current 12 g");
    }

    std::string text = t.err.Text();
    EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI /var/run/brindlepath/bp-aggregator/ipc.gob: socket type "
                                "not supported by OS\n"));
    EXPECT_THAT(text, HasSubstr("Using aggregator URI " + peer.address() + "\n"));
    EXPECT_LT(text.find("Ignoring aggregator URI"), text.find("Using aggregator URI"));
  }
}

// Unresolvable addresses are retried every 300 ms within one 4 s budget for the whole list.
TEST(MetricsSender, RetriesWithinOneBudgetThenEndsTheProcess) {
  struct Case {
    std::vector<std::string> uris;
    std::vector<int> attempts;  // per address, counted by the waits between them
  } cases[] = {
      {{}, {}},
      {{"127.0.0.1:99999"}, {15}},
      {{"127.0.0.1:99999", "127.0.0.1:bad", "/x.gob"}, {15, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uris.size());
    bp::testing::StderrCapture err;
    ManualClock clock{kSecStart};
    ScopedClock use_clock(&clock);
    ScopedExitCatcher catcher;
    int sleeps = 0;
    Options opts;
    opts.sleep = [&](Duration d) {
      EXPECT_EQ(d, 300ms);
      ++sleeps;
      clock.Advance(d);
    };
    Chan<Sample> samples(1);
    try {
      SendToFirstUsableAggregator(c.uris, true, "a", samples, opts);
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 1);
    }
    int want_sleeps = 0;
    for (int a : c.attempts) want_sleeps += a - 1;
    EXPECT_EQ(sleeps, want_sleeps);
    std::string text = err.Text();
    EXPECT_EQ(Count(text, "Ignoring aggregator URI"), static_cast<int>(c.uris.size()));
    if (!c.uris.empty()) {
      EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI 127.0.0.1:99999: dial udp: address 99999: invalid port\n"));
    }
    EXPECT_THAT(text, HasSubstr("[FATAL] pid["));
    EXPECT_THAT(text, HasSubstr("] No valid aggregator URIs\n"));
    EXPECT_THAT(text, Not(HasSubstr("Using aggregator URI")));
  }
}

// The budget is spent once more than 3,999,999,999 ns have passed: an attempt at that very
// nanosecond is followed by one more, an attempt at 4 s is the last.
TEST(MetricsSender, TheBudgetEndsAtFourSeconds) {
  struct Case {
    std::vector<Duration> waits;  // how far each sleep moves the clock
    int sleeps;
  } cases[] = {
      {{3'999'999'999ns, 1ns}, 2},
      {{4s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleeps);
    bp::testing::StderrCapture err;
    ManualClock clock{kSecStart};
    ScopedClock use_clock(&clock);
    ScopedExitCatcher catcher;
    int sleeps = 0;
    Options opts;
    opts.sleep = [&](Duration) {
      ASSERT_LT(static_cast<size_t>(sleeps), c.waits.size());
      clock.Advance(c.waits[static_cast<size_t>(sleeps++)]);
    };
    Chan<Sample> samples(1);
    EXPECT_THROW(SendToFirstUsableAggregator({"127.0.0.1:99999"}, true, "a", samples, opts), ExitCalled);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(Count(err.Text(), "Ignoring aggregator URI"), 1);
  }
}

// The exit token comes back once, after the runner has returned, however many restarts came
// before; a per-restart token would leave the second panic blocked on the full exit queue.
TEST(MetricsSender, ExitTokenOnceAfterRestarts) {
  bp::testing::AggregatorListener peer("text");
  SenderTask t;
  std::mutex mu;
  std::vector<std::string> statuses;
  Options opts;
  opts.sender = t.driver.Seams();
  opts.register_task = [&](const std::string& name) {
    std::lock_guard lk(mu);
    statuses.push_back("start " + name);
    // The name is captured by value because this callback runs at the end of the run, after the
    // reference passed to register_task may be gone.
    return std::function<void(bool)>([&, name](bool panicking) {
      std::lock_guard lk2(mu);
      statuses.push_back(std::string(panicking ? "panic " : "exit ") + name);
    });
  };
  auto exit = NewExitChan();
  // The channel starts with one token. Taking it leaves the channel empty, so a size of 1 later
  // proves that the runner gave it back.
  ASSERT_TRUE(exit->try_recv().ok());  // the starter takes the token
  int survived = -1;
  t.task = std::thread([&] {
    survived = RunRobustly({peer.address()}, false, "bp-docdb-metrics", t.samples, exit.get(), {}, opts);
  });
  // Two samples with a type the text form does not know: each is a panic and a restart.
  for (int i = 0; i < 2; ++i) {
    t.driver.Send(t.samples, Old({{"bad", 1, 'x'}}));
    EXPECT_EQ(exit->size(), 0u) << "token given back by a restart";
  }
  t.driver.Send(t.samples, Old({{"good", 1, 'g'}}));
  t.samples.close();
  t.task.join();
  // The result counts the panics survived: two bad samples, then a normal end when the channel
  // closes.
  EXPECT_EQ(survived, 2);
  EXPECT_EQ(exit->size(), 1u);
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "start aggregator.SendToAggregator", "panic aggregator.SendToAggregator",
                          "start aggregator.SendToAggregator", "panic aggregator.SendToAggregator",
                          "start aggregator.SendToAggregator", "exit aggregator.SendToAggregator"}));
  // Each run chose the address again and the good sample still arrived.
  EXPECT_EQ(Count(t.err.Text(), "Using aggregator URI"), 3);
  auto recs = peer.WaitFor(4);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3]["lines"][1], "9 good 1 g");
}

}  // namespace
}  // namespace bp::aggregator
