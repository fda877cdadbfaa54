#include "runtime/aggregator/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/process_exit.h"
#include "peers/aggregator_listener.h"
#include "runtime/aggregator/test_support.h"
#include "runtime/log/log_capture.h"

namespace bp::aggregator {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uint32_t kSec = 1700000000;
const SysTime kSecStart = SysTime(std::chrono::seconds(kSec));
const std::string kSentName = "agents.bp_docdb_metrics.metrics_sent.count";

Sample MakeSample(uint64_t host, uint32_t ts, const std::vector<Specimen>& pts) {
  Sample s;
  s.Host = host;
  s.Timestamp = Ts(ts);
  for (const auto& p : pts) s.Add(p);
  return s;
}

Sample OnePoint(const std::string& name, uint32_t ts = kSec) { return MakeSample(7, ts, {{name, 1, 'g'}}); }

// ---- pacing, stepped by hand ----

struct PacerFixture {
  std::vector<std::string> sent;  // the first point name of each sample sent
  PacketPacer pacer{[this](const Sample& s) { sent.push_back(s.Points.begin()->first); }};
};

TEST(PacketPacer, SpreadsEarlySamplesOverTheWindow) {
  PacerFixture f;
  for (int i = 0; i < 24; ++i) f.pacer.OnSample(OnePoint(text::Sprintf("m%02d", i)), kSecStart + 5ms);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.pacer.pending(), 24u);

  // Within the first step nothing moves; then each tick pays what is due at avg 100 points
  // per 725 ms: about 4 points per 29 ms step, at least one sample per tick.
  f.pacer.OnPaceTick(kSecStart + 29ms);
  EXPECT_TRUE(f.sent.empty());
  struct Step {
    Duration at;
    size_t total_sent;
  } steps[] = {{30ms, 1}, {59ms, 4}, {88ms, 8}, {117ms, 12}};
  for (const auto& st : steps) {
    f.pacer.OnPaceTick(kSecStart + st.at);
    EXPECT_EQ(f.sent.size(), st.total_sent) << "tick at " << st.at.count();
  }
  // A long gap is capped at (3 * avg + 25) / 50 = 6 points per tick.
  f.pacer.OnPaceTick(kSecStart + 600ms);
  EXPECT_EQ(f.sent.size(), 18u);
  // Past 725 ms the rest goes at once, in arrival order.
  f.pacer.OnPaceTick(kSecStart + 726ms);
  ASSERT_EQ(f.sent.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(f.sent[i], text::Sprintf("m%02d", i));
  EXPECT_EQ(f.pacer.sent_so_far(), 0);
  EXPECT_DOUBLE_EQ(f.pacer.avg(), 100);
}

// A tick at 725 ms exactly is still paced (capped at 6 points); only a later one flushes.
TEST(PacketPacer, TheWindowEndsAfterSevenHundredTwentyFiveMilliseconds) {
  PacerFixture f;
  for (int i = 0; i < 24; ++i) f.pacer.OnSample(OnePoint(text::Sprintf("m%02d", i)), kSecStart + 5ms);
  f.pacer.OnPaceTick(kSecStart + 725ms);
  EXPECT_EQ(f.sent.size(), 6u);
  EXPECT_EQ(f.pacer.sent_so_far(), 6);
  f.pacer.OnPaceTick(kSecStart + 725ms + 1ns);
  EXPECT_EQ(f.sent.size(), 24u);
  EXPECT_EQ(f.pacer.sent_so_far(), 0);
}

TEST(PacketPacer, LateAndOldSamplesGoAtOnce) {
  PacerFixture f;
  // A sample of an earlier second is written at once, not queued.
  f.pacer.OnSample(OnePoint("old", kSec - 1), kSecStart + 100ms);
  EXPECT_EQ(f.sent, std::vector<std::string>{"old"});
  // Queued early in the second...
  f.pacer.OnSample(MakeSample(7, kSec, {{"a1", 1, 'g'}, {"a2", 1, 'g'}, {"a3", 1, 'g'}}), kSecStart + 100ms);
  f.pacer.OnSample(OnePoint("b"), kSecStart + 724ms);
  EXPECT_EQ(f.pacer.pending(), 2u);
  // ...then one at 725 ms: the pending ones are flushed first, the average takes the four
  // points queued this second, and the late one follows.
  f.pacer.OnSample(OnePoint("late"), kSecStart + 725ms);
  EXPECT_EQ(f.sent, (std::vector<std::string>{"old", "a1", "b", "late"}));
  EXPECT_DOUBLE_EQ(f.pacer.avg(), (4 + 14 * 100.0) / 15);
  // The stop flushes the rest.
  f.pacer.OnSample(OnePoint("next", kSec + 1), kSecStart + 1100ms);
  EXPECT_EQ(f.pacer.pending(), 1u);
  f.pacer.Flush();
  EXPECT_EQ(f.sent.back(), "next");
}

// ---- one sample as frames, against a client that fails on demand ----

class ScriptedClient final : public Client {
 public:
  std::vector<Result<size_t>> answers;  // consumed in order; then every write succeeds
  std::vector<size_t> writes;
  int resets = 0;
  std::string Addr() const override { return "scripted"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  Result<size_t> Write(std::span<const char> b) override {
    writes.push_back(b.size());
    if (answers.empty()) return b.size();
    auto r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
};

// The pace timer sleeps while the sender has nothing waiting: no tick arrives once Pause has
// returned (a tick not yet taken is discarded), and ticking starts again on Resume.
TEST(PeriodicTimer, PausedTimerDeliversNothingUntilResumed) {
  auto timer = NewPeriodicTimer(5ms);
  ASSERT_TRUE(timer->C().recv_for(10s).ok());
  timer->Pause();
  EXPECT_EQ(timer->C().recv_for(60ms).status, RecvStatus::kTimeout);
  timer->Resume();
  EXPECT_TRUE(timer->C().recv_for(10s).ok());
  timer->Resume();  // no effect on a running timer
  EXPECT_TRUE(timer->C().recv_for(10s).ok());
  timer->Pause();
  timer->Stop();
  EXPECT_EQ(timer->C().recv_for(20ms).status, RecvStatus::kTimeout);
}

// The thread-less timer keeps the same rhythm: one slot after another on the grid of its start,
// none while paused, the first slot after now on Resume, and missed slots skipped.
TEST(DeadlineTimer, DueFollowsTheGridOfItsStartAcrossPausesAndMissedSlots) {
  const auto before = std::chrono::steady_clock::now();
  auto timer = NewDeadlineTimer(1h);
  const auto first = timer->Due();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, before + 1h);
  EXPECT_LE(*first, std::chrono::steady_clock::now() + 1h);
  timer->Fired();
  EXPECT_EQ(timer->Due(), *first + 1h);
  timer->Pause();
  EXPECT_EQ(timer->Due(), std::nullopt);
  timer->Resume();
  EXPECT_EQ(timer->Due(), *first);  // the first slot after now, on the start's grid
  timer->Resume();                  // no effect on a running timer
  EXPECT_EQ(timer->Due(), *first);
  timer->Stop();
  EXPECT_EQ(timer->Due(), std::nullopt);

  auto fast = NewDeadlineTimer(1ms);
  const auto slot = *fast->Due();
  std::this_thread::sleep_until(slot + 20ms);
  fast->Fired();
  const auto next = *fast->Due();
  EXPECT_GT(next, std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ((next - slot) % 1ms, Duration::zero());
}

TEST(FrameWriter, CountsFailedAndShortWritesAndDropsUnframeablePoints) {
  ScriptedClient client;
  client.answers = {Error::New("write udp: no buffer space"), size_t{10}};
  FrameWriter w(client);
  // 20 points of 30 bytes: two frames (16 and 4 points).
  std::vector<Specimen> pts;
  for (int i = 0; i < 20; ++i) pts.push_back({text::Sprintf("%020d", i), double(i), 'g'});
  w.Send(MakeSample(1, kSec, pts));
  EXPECT_EQ(client.writes, (std::vector<size_t>{496, 136}));
  EXPECT_EQ(w.counters().cntMetrics, 20);
  EXPECT_EQ(w.counters().cntBytes, 632);
  EXPECT_EQ(w.counters().cntWrites, 2);
  EXPECT_EQ(w.counters().cntWriteErrors, 2);
  EXPECT_EQ(client.resets, 2);
  EXPECT_EQ(w.counters().last.message(), "error sending gob (4 obs 136 bytes) to aggregator: sent 10 bytes");

  // A name that cannot be framed ends that sample there; points before it still go.
  w.counters() = {};
  client.writes.clear();
  w.Send(MakeSample(1, kSec, {{"a", 1, 'g'}, {std::string(300, 'b'), 2, 'g'}, {"c", 3, 'g'}}));
  EXPECT_EQ(client.writes, (std::vector<size_t>{27}));
  EXPECT_EQ(w.counters().cntMetrics, 1);
  EXPECT_EQ(w.counters().last.message(), "encodeObservationsBinbuf returned 0");
  EXPECT_EQ(w.counters().cntWriteErrors, 0);
}

// ---- the loops against the UDP listener ----

struct LoopFixture {
  bp::testing::StderrCapture err;
  ManualClock clock{kSecStart + 100ms};
  ScopedClock use_clock{&clock};
  bp::testing::AggregatorListener peer;
  bp::testing::SenderDriver driver;
  Chan<Sample> samples{400};
  std::shared_ptr<Chan<int>> exit = NewExitChan();
  std::thread task;

  explicit LoopFixture(bool binary, const std::string& mode = "auto") : peer(mode) {
    exit->try_recv();  // the starter takes the token
    task = std::thread([this, binary] {
      if (binary) {
        SendFramesToAggregator(samples, exit.get(), peer.address(), "bp-docdb-metrics", driver.Seams());
      } else {
        SendLinesToAggregator(samples, exit.get(), peer.address(), "bp-docdb-metrics", driver.Seams());
      }
    });
    driver.WaitBeyond(0);
  }
  ~LoopFixture() { Stop(); }
  void Stop() {
    samples.close();
    if (task.joinable()) task.join();
  }
};

// Every point the listener decoded, as "host ts name value type".
std::vector<std::string> DecodedPoints(const nlohmann::json& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    EXPECT_EQ(r["kind"], "frame") << r.dump();
    EXPECT_LE(r["size"].get<int>(), 508);
    for (const auto& p : r["points"])
      out.push_back(text::Sprintf("%d %d %s %v %s", r["host"].get<uint64_t>(), r["ts"].get<uint32_t>(),
                                p["name"].get<std::string>(), p["value"].get<double>(), p["type"].get<std::string>()));
  }
  return out;
}

TEST(SendFramesToAggregator, EverySampleReadsBackWhole) {
  LoopFixture f(true);
  std::vector<Specimen> wide;
  for (int i = 0; i < 20; ++i) wide.push_back({text::Sprintf("docdb.status.wide.%08d", i), i * 0.25, 'd'});
  f.driver.Send(f.samples, MakeSample(17, kSec, {{"docdb.status.connections.current", 12, 'g'},
                                                  {"docdb.status.latency", 1500000, 't'},
                                                  {"docdb.status.ops", 3, 'c'}}));
  f.driver.Send(f.samples, MakeSample(0xffffffffffffffffull, kSec, wide));
  f.driver.Send(f.samples, MakeSample(17, kSec, {}));  // no points: nothing at all
  f.Stop();  // the stop flushes what is pending
  EXPECT_EQ(f.exit->size(), 1u);

  auto recs = f.peer.WaitFor(3);
  ASSERT_EQ(recs.size(), 3u) << recs.dump();
  std::vector<std::string> want = {
      "17 1700000000 agents.bp_docdb_metrics.metrics_sent.count 3 c",
      "17 1700000000 docdb.status.connections.current 12 g",
      "17 1700000000 docdb.status.latency 1.5e+06 t",
      "17 1700000000 docdb.status.ops 3 c",
      "18446744073709551615 1700000000 agents.bp_docdb_metrics.metrics_sent.count 20 c",
  };
  for (const auto& s : wide) want.push_back(text::Sprintf("18446744073709551615 1700000000 %s %v d", s.Name, s.Value));
  EXPECT_EQ(DecodedPoints(recs), want);
  // The wide sample needs more than 508 bytes: two frames, the first as full as fits.
  EXPECT_EQ(recs[1]["points"].size(), 13u);  // 16 + 52 + 12 * 36 = 500
  EXPECT_EQ(recs[2]["points"].size(), 8u);
  EXPECT_THAT(f.err.Text(), HasSubstr("sendGobsToAggregatorPacket(" + f.peer.address() +
                                      ") (exiting): cntMetrics=25  cntBytes="));
  EXPECT_THAT(f.err.Text(), HasSubstr("cntWrites=3  cntWriteErrors=0 (last error: <nil>)"));
}

TEST(SendFramesToAggregator, PacesWithinTheSecondAndReportsStatistics) {
  LoopFixture f(true);
  f.clock.Set(kSecStart + 10ms);
  for (int i = 0; i < 24; ++i) f.driver.Send(f.samples, OnePoint(text::Sprintf("m%02d", i)));
  f.driver.Fire(kStatsPeriod);
  EXPECT_THAT(f.err.Text(), HasSubstr("sendGobsToAggregatorPacket(" + f.peer.address() +
                                      "): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)"));

  // Two points per sample with the metrics-sent point: 11 ms in, one is due.
  f.clock.Set(kSecStart + 40ms);
  f.driver.Fire(kPaceStep);
  f.driver.Fire(kStatsPeriod);
  EXPECT_THAT(f.err.Text(), HasSubstr("cntMetrics=2  cntBytes=81  cntWrites=1  cntWriteErrors=0"));
  // At 400 ms the cap of 6 points allows three more.
  f.clock.Set(kSecStart + 400ms);
  f.driver.Fire(kPaceStep);
  f.driver.Fire(kStatsPeriod);
  EXPECT_THAT(f.err.Text(), HasSubstr("cntMetrics=6  cntBytes=243  cntWrites=3  cntWriteErrors=0"));
  // Past the window the rest goes at once.
  f.clock.Set(kSecStart + 730ms);
  f.driver.Fire(kPaceStep);
  auto recs = f.peer.WaitFor(24);
  ASSERT_EQ(recs.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(recs[i]["points"][1]["name"], text::Sprintf("m%02d", i));
  // Arrival order within the second matched the order of the pace ticks; a sample of an
  // earlier second then goes straight out.
  f.clock.Set(kSecStart + 1100ms);
  f.driver.Send(f.samples, OnePoint("stale", kSec));
  recs = f.peer.WaitFor(25);
  ASSERT_EQ(recs.size(), 25u);
  EXPECT_EQ(recs[24]["points"][1]["name"], "stale");
}

// With the real clock and timers, samples taken early in a second are held and then let out by
// the pace alone: nothing else arrives and the queue stays open.
TEST(SendFramesToAggregator, TheRealPaceLetsHeldSamplesOutWithinTheSecond) {
  bp::testing::StderrCapture err;
  bp::testing::AggregatorListener peer("auto");
  Chan<Sample> samples{400};
  std::shared_ptr<Chan<int>> exit = NewExitChan();
  exit->try_recv();
  std::thread task([&] { SendFramesToAggregator(samples, exit.get(), peer.address(), "bp-docdb-metrics", {}); });
  // Early in a second, so that the samples are held for pacing.
  while (Now().time_since_epoch() % 1s > 300ms) std::this_thread::sleep_for(5ms);
  const SysTime now = Now();
  const auto second = static_cast<uint32_t>(Ts::FromTime(now).seconds());
  for (int i = 0; i < 12; ++i) samples.send(OnePoint(text::Sprintf("paced.m%02d", i), second));
  auto recs = peer.WaitFor(12, 5s);
  EXPECT_EQ(recs.size(), 12u) << recs.dump();
  samples.close();
  task.join();
}

TEST(SendFramesToAggregator, UnusableAddressIsFatal) {
  bp::testing::StderrCapture err;
  ScopedExitCatcher catcher;
  Chan<Sample> samples(1);
  auto exit = NewExitChan();
  exit->try_recv();
  try {
    SendFramesToAggregator(samples, exit.get(), "/run/x/ipc.gob", "a", {});
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_THAT(err.Text(), HasSubstr("unable to create client for /run/x/ipc.gob : socket type not supported by OS"));
  EXPECT_EQ(exit->size(), 1u);
}

TEST(SendLinesToAggregator, LinesInDatagramsOfAboutFiveHundredBytes) {
  LoopFixture f(false, "text");
  f.driver.Send(f.samples, MakeSample(0, kSec, {{"docdb.status.latency", 1500000, 't'}, {"x.half", 0.5, 'g'}}));
  std::vector<Specimen> many;
  for (int i = 0; i < 30; ++i) many.push_back({text::Sprintf("docdb.status.metric.%03d", i), double(i), 'd'});
  f.driver.Send(f.samples, MakeSample(17, kSec, many));
  f.driver.Send(f.samples, MakeSample(17, kSec, {}));
  f.driver.Fire(kStatsPeriod);
  f.Stop();
  EXPECT_EQ(f.exit->size(), 1u);

  // The first sample: one datagram, host left out, nanoseconds as microseconds.
  auto recs = f.peer.WaitFor(2);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0]["lines"], nlohmann::json::array({"agents.bp_docdb_metrics.metrics_sent.count 2 c",
                                                     "docdb.status.latency 1500us t", "x.half 0.5 g"}));
  size_t want_lines = 31;
  size_t got = 0;
  for (size_t i = 1; i < recs.size(); ++i) {
    std::string sz = std::to_string(recs[i]["size"].get<int>());
    ASSERT_EQ(recs[i]["kind"], "text") << recs[i].dump();
    for (const auto& p : recs[i]["points"]) {
      EXPECT_EQ(p["host"], 17);
      ++got;
    }
    // Every datagram but the last crossed 507 bytes with its final line, which has no line end.
    if (i + 1 < recs.size()) {
      EXPECT_GT(recs[i]["size"].get<int>(), 507);
      EXPECT_LE(recs[i]["size"].get<int>(), 507 + 40);
    }
  }
  EXPECT_EQ(got, want_lines);
  EXPECT_EQ(recs[1]["lines"][0], "17 agents.bp_docdb_metrics.metrics_sent.count 30 c");
  std::string text = f.err.Text();
  EXPECT_THAT(text, HasSubstr("SendToAggregator(" + f.peer.address() + "): cntMetrics=34  cntBytes="));
  EXPECT_THAT(text, HasSubstr("SendToAggregator(" + f.peer.address() +
                              ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)"));
}

// The flush comes only once the buffer holds more than 507 bytes: a line that brings it to 507
// exactly still gets its line end, and the next line goes into the same datagram (which that
// line ends, as it crosses the threshold in turn).
TEST(SendToAggregatorText, FlushesOnlyBeyondFiveHundredSevenBytes) {
  const std::string first = "agents.bp_docdb_metrics.metrics_sent.count 2 c";
  struct Case {
    size_t held;  // bytes in the buffer after the second line
    std::vector<size_t> datagrams;
  } cases[] = {{506, {506 + 1 + 6}}, {507, {507 + 1 + 6}}, {508, {508, 6 + 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    LoopFixture f(false, "text");
    const std::string name = "b." + std::string(c.held - first.size() - 1 - 4 - 2, 'x');  // "<name> 1 g"
    f.driver.Send(f.samples, MakeSample(0, kSec, {{name, 1, 'g'}, {"zz", 1, 'g'}}));
    f.Stop();
    auto recs = f.peer.WaitFor(c.datagrams.size());
    ASSERT_EQ(recs.size(), c.datagrams.size());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i]["size"].get<size_t>(), c.datagrams[i]) << i;
    EXPECT_EQ(recs.back()["lines"].back(), "zz 1 g");
  }
}

}  // namespace
}  // namespace bp::aggregator
