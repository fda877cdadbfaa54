/*
 * Runs the two loops of a Tracker, RecordFaults and DetectFaults, on real threads against a
 * temporary directory. The recorder takes events from a queue and writes fault files; the reader
 * scans on ticks, puts other agents' events on a queue and removes files later. The fixture works
 * in lockstep: it sends a tick and waits for the status callback before looking at results.
 * Closing the fault queue ends the recorder, and closing the ticks ends the reader. The last tests
 * start both loops together through Start, including a run in which they keep failing until the
 * process exits.
 */
#include "agent/afd/fault_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/shared_dir_files.h"
#include "peers/temp_dir.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/tasks.h"

namespace bp::afd {
namespace {

using bp::testing::TempDir;

using std::chrono::seconds;
// This is 2023-11-14 22:13:20 UTC, which the recorder test expects to find spelled out in the log.
const SysTime kT0(seconds(1700000000));
constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

api::Event Fault(uint32_t start, const std::string& uuid = kUuid) {
  api::Event e;
  e.Start = start;
  e.UUID = uuid;
  e.Duration = 1;
  e.Score = 7.5;
  e.Category = "stall";
  e.Type = "DocumentDB Instance Stall";
  e.Level = "warn";
  // The angle brackets and the ampersand are there to show that the JSON writer escapes them.
  e.Message = "a <b> & c";
  return e;
}

// One tracker task on its own thread; every status call is reported on `statuses`, which the
// test waits on to know that a tick has been handled.
struct TaskFixture : ::testing::Test {
  testing::StderrCapture log;
  TempDir dir;
  Tracker tracker;
  Chan<SysTime> ticks{1};
  Chan<api::Event> queue{5};
  Chan<std::string> statuses{100};
  // The callbacks run on the task's thread and pass the outcome to the test through a channel, so
  // no further locking is needed.
  TrackerStatus status{[this] { statuses.send("OK"); }, [this] { statuses.send("Error"); }};
  std::thread task;

  // Tests that need another directory change tracker before they start the thread, because the
  // running task reads the same object.
  TaskFixture() {
    log::SetLevel(log::kDebug);
    tracker.NotifyDir = dir.path();
    tracker.Interlude = std::chrono::minutes(2);
    tracker.FaultFileName = "bp-docdb-metrics-%s.fault";
    tracker.AgentName = "bp-docdb-metrics";
  }
  // Closing both channels lets either kind of task end even when an assertion has left the test
  // early. The join must come before the members are destroyed, since the task uses them, and
  // destroying a joinable std::thread would terminate the process.
  ~TaskFixture() override {
    ticks.close();
    queue.close();
    if (task.joinable()) task.join();
  }
  // Returns which callback answered the tick, "OK" or "Error", or an empty string if nothing
  // arrives within ten seconds.
  std::string Tick(SysTime t) {
    EXPECT_TRUE(ticks.send(t));
    auto s = statuses.recv_for(seconds(10));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s.value : "";
  }
  // Ends the task through its own input and waits for it, so everything it was given has
  // been handled: the recorder drains its closed fault queue, the reader ends with its ticks.
  void StopRecorder() {
    queue.close();
    task.join();
  }
  void StopReader() {
    ticks.close();
    task.join();
  }
  std::string Path(const std::string& name) { return os::JoinPath(dir.path(), name); }
};

TEST_F(TaskFixture, RecorderWritesRecentFaultsOnly) {
  task = std::thread([this] { tracker.RecordFaults(ticks, queue, status); });
  ASSERT_TRUE(queue.send(Fault(0, "00000000000000000000000000000001")));  // before any tick: not too old
  while (queue.size() > 0) std::this_thread::yield();  // taken, so handled before the tick
  EXPECT_EQ(Tick(kT0), "OK");
  const uint32_t t0 = static_cast<uint32_t>(std::chrono::duration_cast<seconds>(kT0.time_since_epoch()).count());
  ASSERT_TRUE(queue.send(Fault(t0 - 121, "00000000000000000000000000000002")));  // too old
  // With an interlude of 120 s and the last tick at t0, a start of t0 - 120 is just recent enough,
  // while t0 - 121 is dropped.
  ASSERT_TRUE(queue.send(Fault(t0 - 120)));                                        // on the edge: written
  StopRecorder();

  const std::string name = std::string("bp-docdb-metrics-") + kUuid + ".fault";
  auto json = api::EventToJson(Fault(t0 - 120));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(Slurp(Path(name)), *json + "\n");
  EXPECT_NE(json->find(R"("message":"a \u003cb\u003e \u0026 c")"), std::string::npos) << *json;
  struct stat st;
  ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(std::filesystem::exists(Path("bp-docdb-metrics-00000000000000000000000000000001.fault")));
  EXPECT_FALSE(std::filesystem::exists(Path("bp-docdb-metrics-00000000000000000000000000000002.fault")));
  auto listing = os::ListDir(dir.path());
  ASSERT_TRUE(listing.ok());
  // The two files are the fault sent before any tick and the one on the edge.
  EXPECT_EQ(listing->size(), 2u) << "no temporary file is left";
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(text.find("] fault is too old, ignoring: {"), std::string::npos) << text;
  // The first time is the fault's start and the second the tick it is compared with, exactly 120 s
  // apart.
  EXPECT_NE(text.find("] fault is recent (2023-11-14 22:11:20 +0000 UTC now:2023-11-14 22:13:20 +0000 UTC): "),
            std::string::npos)
      << text;
}

TEST_F(TaskFixture, RecorderLogsWriteErrorsAndGoesOn) {
  // The open of the .tmp file fails because its directory does not exist. The tick that follows
  // must still be answered with OK, which shows that the loop outlived the error.
  tracker.NotifyDir = Path("missing");
  task = std::thread([this] { tracker.RecordFaults(ticks, queue, status); });
  ASSERT_TRUE(queue.send(Fault(0)));
  while (queue.size() > 0) std::this_thread::yield();  // taken, so handled before the tick
  EXPECT_EQ(Tick(kT0), "OK");
  StopRecorder();
  EXPECT_NE(log.Text().find("[WARN] pid["), std::string::npos);
  EXPECT_NE(log.Text().find("] open " + Path("missing") + "/bp-docdb-metrics-" + kUuid +
                            ".fault.tmp: no such file or directory\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(TaskFixture, ReaderHandsOnOtherAgentsFilesAndSkipsBadOnes) {
  // A start of 123 is far in the past, yet the event is handed on: the reader goes by the file's
  // modification time, not by the start stored inside it.
  auto json = api::EventToJson(Fault(123, "ffffffffffffffffffffffffffffffff"));
  ASSERT_TRUE(json.ok());
  std::ofstream(Path("other-agent-ffff.fault")) << *json << "\n";
  std::ofstream(Path("other-agent-bad.fault")) << "not json\n";
  std::ofstream(Path("bp-docdb-metrics-1111.fault")) << *json << "\n";
  task = std::thread([this] { tracker.DetectFaults(ticks, queue, status); });
  // The real time is needed here because the files carry real modification times. Later ticks only
  // add seconds to this value, so nothing waits.
  const SysTime now = bp::Now();  // the files were just written: within the interlude
  EXPECT_EQ(Tick(now), "OK");
  auto got = queue.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->UUID, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(got.value->Start, 123u);
  EXPECT_EQ(queue.try_recv().status, RecvStatus::kEmpty) << "own and broken files are not handed on";
  for (int s = 1; s <= 5; ++s) EXPECT_EQ(Tick(now + seconds(s)), "OK");
  EXPECT_TRUE(std::filesystem::exists(Path("other-agent-bad.fault")));
  // The broken file is removed on the same schedule as the good one. It counts as dealt with after
  // the first attempt, so it is not parsed and logged again on each tick.
  EXPECT_EQ(Tick(now + seconds(6)), "OK");
  EXPECT_FALSE(std::filesystem::exists(Path("other-agent-bad.fault")));
  EXPECT_FALSE(std::filesystem::exists(Path("other-agent-ffff.fault")));
  EXPECT_TRUE(std::filesystem::exists(Path("bp-docdb-metrics-1111.fault")));
  StopReader();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[INFO] pid["), std::string::npos);
  EXPECT_NE(text.find("] acknowledged fault other-agent-ffff.fault\n"), std::string::npos) << text;
  const std::string bad = "] Couldn't unmarshall JSON for fault file other-agent-bad.fault: ";
  ASSERT_NE(text.find(bad), std::string::npos) << text;
  EXPECT_EQ(text.find(bad), text.rfind(bad)) << "logged once";
}

TEST_F(TaskFixture, ReaderRetriesWhileTheReceiverIsFull) {
  auto json = api::EventToJson(Fault(5));
  ASSERT_TRUE(json.ok());
  std::ofstream(Path("other-agent-5.fault")) << *json << "\n";
  // Five blank events fill the queue to its capacity, so the reader's first two ticks find no room
  // and log the failure twice.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(queue.try_send(api::Event{}), SendStatus::kOk);
  task = std::thread([this] { tracker.DetectFaults(ticks, queue, status); });
  const SysTime now = bp::Now();
  EXPECT_EQ(Tick(now), "OK");
  EXPECT_EQ(Tick(now + seconds(1)), "OK");
  ASSERT_TRUE(queue.try_recv().ok());  // room for one
  EXPECT_EQ(Tick(now + seconds(2)), "OK");
  StopReader();
  // The blank events have a different UUID and add nothing, so the sum counts just the event from
  // the file.
  int handed = 0;
  while (auto e = queue.try_recv().value) handed += e->UUID == kUuid;
  EXPECT_EQ(handed, 1);
  const std::string text = log.Text();
  const std::string full = "] couldn't send fault notification to channel\n";
  ASSERT_NE(text.find(full), std::string::npos) << text;
  EXPECT_NE(text.find(full), text.rfind(full)) << "once per tick while full";
}

TEST_F(TaskFixture, ReaderReportsAnUnlistableDirectory) {
  tracker.NotifyDir = Path("missing");
  task = std::thread([this] { tracker.DetectFaults(ticks, queue, status); });
  // An error still answers the tick, so a failed listing does not leave the test waiting.
  EXPECT_EQ(Tick(kT0), "Error");
  StopReader();
  EXPECT_NE(log.Text().find("] open " + Path("missing") + ": no such file or directory\n"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace bp::afd

namespace bp::afd {
namespace {

TEST(TrackerStartTest, BothTasksShareFilesAndEndTogether) {
  testing::StderrCapture log;
  TempDir dir;
  Tracker mine{dir.path(), std::chrono::minutes(2), "bp-docdb-metrics-%s.fault", "bp-docdb-metrics", nullptr};
  // This test never delivers a tick, so the reader does not scan and the recorder has no time by
  // which to call a fault too old.
  auto ticker = Ticker::NewManual();
  Chan<api::Event> to_record(5), read_back(5);
  std::mutex mu;
  std::vector<std::string> exited;
  auto status = [&](const std::string& name) {
    TrackerStatus s;
    // The name is copied because the parameter is gone once status returns, while the callback
    // runs when a task ends. The mutex is needed because the two tasks may end at the same time.
    s.exit = [&, name] {
      std::lock_guard lk(mu);
      exited.push_back(name);
    };
    return s;
  };
  auto [recorder, reader] = mine.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
                                       to_record, read_back, status);
  // The member starts as null and Start fills it with the second subscription.
  EXPECT_EQ(mine.subs->Name(), "faultTracker2");

  // Another agent of the family reads what this one wrote.
  api::Event e = Fault(static_cast<uint32_t>(std::chrono::duration_cast<seconds>(bp::Now().time_since_epoch()).count()));
  ASSERT_TRUE(to_record.send(e));
  const std::string name = std::string("bp-docdb-metrics-") + kUuid + ".fault";
  while (!std::filesystem::exists(os::JoinPath(dir.path(), name))) std::this_thread::yield();
  Tracker other{dir.path(), std::chrono::minutes(2), "other-agent-%s.fault", "other-agent", nullptr};
  Chan<SysTime> ticks(1);
  Chan<api::Event> got(5);
  ASSERT_TRUE(ticks.send(bp::Now()));
  // The one tick is already buffered when the channel closes, so DetectFaults handles it, finds
  // the end of its input and returns. That allows it to run on the test's own thread.
  ticks.close();
  other.DetectFaults(ticks, got, TrackerStatus{});
  auto back = got.try_recv();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back.value, e);

  // The recorder ending (its fault queue closed) ends the reader too.
  to_record.close();
  recorder.join();
  reader.join();
  EXPECT_EQ(exited.size(), 2u);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().wait_for(seconds(10))) << "both subscriptions released";
}

}  // namespace
}  // namespace bp::afd

namespace bp::afd {
namespace {

// Both tracker tasks fail on every tick until their restart runners give up.
void RunFailingTracker() {
  process::InstallTaskGuard();
  // Nothing is written: the directory is only scanned, and that fails too.
  Tracker mine{"/nonexistent/bp-fault-test", std::chrono::minutes(2), "bp-docdb-metrics-%s.fault", "bp-docdb-metrics",
               nullptr};
  auto ticker = Ticker::NewManual();
  Chan<api::Event> to_record(5), read_back(5);
  auto status = [](const std::string&) {
    TrackerStatus s;
    s.ok = [] { throw std::runtime_error("status table broken"); };
    s.error = [] { throw std::runtime_error("status table broken"); };
    return s;
  };
  auto tasks =
      mine.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), to_record, read_back, status);
  // The tasks are not joined because the process is expected to end from within a runner. Left
  // joinable, the threads would terminate the process when destroyed, with a different outcome.
  tasks.first.detach();
  tasks.second.detach();
  // Ticks come 1 ms apart for at least 20 s, which gives the runners time to count their errors
  // and give up.
  for (int i = 0; i < 20000; ++i) {
    ticker->deliver(bp::Now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached only if no runner gave up; status 0 then fails the test, which wants 125. _Exit skips
  // destructors, as the detached threads may still be using the local objects.
  std::_Exit(0);
}

// A tracker task that keeps failing makes its restart runner give up; that ends the process the
// agent's way, with the "PANIC:" line and status 125, not as an abort from a thread that threw.
TEST(TrackerStartDeathTest, ARunnerThatGivesUpEndsTheProcessWithThePanicLine) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunFailingTracker(), ::testing::ExitedWithCode(125), "PANIC: giving up after [0-9]+ errors");
}

}  // namespace
}  // namespace bp::afd
