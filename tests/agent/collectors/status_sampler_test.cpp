/*
 * Checks the status sampler as a running task and its event detector by itself. In the fixture a
 * tick makes getStatus send one serverStatus command, which ends in a sample on one channel or an
 * error in the log, while events go to another channel. Sending a tick waits for the one before
 * but not for its own work, so tests wait for a sample, count the commands or send a further tick
 * before they change the reply or read the results. The detector judges a reply against the one
 * before, so its tests begin with a reply that only sets the starting point.
 */
#include "agent/collectors/status_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/process_exit.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "runtime/log/log_capture.h"

namespace bp::collectors {
namespace {

using ::testing::HasSubstr;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using J = nlohmann::json;
using namespace std::chrono_literals;

const char kPass[] = "st4tus-pw";
constexpr uint32_t kSec = 1700000000;

// Extended JSON for a 64-bit integer. FullReply mixes it with plain numbers, so the decoder has to
// take both widths.
J Long(int64_t v) { return J{{"$numberLong", std::to_string(v)}}; }

// The counters from opcounters to transactions run from 1 to 22 without a repeat, so two swapped
// fields show up as wrong values. The default connections are far from the limit: 12 in use out of
// 1000.
J FullReply(int64_t uptime = 100, int64_t current = 12, int64_t available = 988) {
  return J{{"ok", 1},
           {"version", "5.0.0"},
           {"host", "docdb-1:27017"},
           {"process", "mongod"},
           {"uptime", Long(uptime)},
           {"connections", {{"current", current}, {"available", available}, {"totalCreated", Long(345)}}},
           {"opcounters",
            {{"insert", 1}, {"query", 2}, {"update", 3}, {"delete", 4}, {"getmore", 5}, {"command", 6}}},
           {"metrics",
            {{"cursor", {{"timedOut", 7}, {"open", {{"noTimeout", 8}, {"pinned", 9}, {"total", 10}}}}},
             {"document", {{"deleted", 11}, {"inserted", 12}, {"returned", 13}, {"updated", 14}}},
             {"ttl", {{"deletedDocuments", 15}, {"passes", 16}}}}},
           {"transactions",
            {{"currentActive", 17},
             {"currentInactive", 18},
             {"currentOpen", 19},
             {"totalAborted", 20},
             {"totalCommitted", 21},
             {"totalStarted", 22}}}};
}

// The sampler task against the fake DocumentDB, fed ticks by hand.
struct SamplerFixture {
  LogCapture log{log::kInfo};
  std::unique_ptr<FakeDocDb> db;
  std::unique_ptr<connection::Session> session;
  Chan<Sample> samples{400};
  Chan<api::Event> events{40};
  Chan<SysTime> ticks{0};  // a rendezvous: a tick is taken only once the one before is done
  StatusSamplerSettings settings;
  std::thread task;

  // Only the first reply is set here; tests replace it later through db->Reply. A failed dial
  // throws because gtest's fatal assertions don't work in constructors.
  explicit SamplerFixture(const J& reply)
      : db(std::make_unique<FakeDocDb>(
            J{{"users", {{"mon", MonitorUser(kPass)}}}, {"replies", {{"serverStatus", reply}}}})) {
    auto s = connection::dialSession({{"host", "127.0.0.1"}, {"port", db->port_text()}, {"user", "mon"}, {"pass", kPass}});
    if (!s.ok()) throw std::runtime_error(s.error().message());
    session = std::move(*s);
    // The samples are expected to carry this id as well, not just the events.
    settings.events.host_id = 4242;
  }
  void Start() {
    task = std::thread([this] { getStatus(samples, nullptr, events, ticks, *session, settings); });
  }
  // Closing the channel lets getStatus return; without it the join would never end. The join has
  // to come before the members go, since the thread uses the session and all three channels.
  ~SamplerFixture() {
    ticks.close();
    if (task.joinable()) task.join();
  }
  void Tick(uint32_t sec) { ticks.send(SysTime(std::chrono::seconds(sec))); }
  // Gives an empty optional after ten seconds without a sample, so a stuck sampler fails an
  // assertion and doesn't hang the run.
  std::optional<Sample> Next() { return samples.recv_for(10s).value; }
  // Waits until the fake has answered `n` "serverStatus" commands in all.
  void WaitCommands(size_t n) {
    // The count runs from the start of the fake, so callers pass the total so far and not the
    // number of new commands. Running out of time isn't reported here; the caller's later checks
    // have to notice it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (db->CommandsNamed("serverStatus").size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  }
};

TEST(StatusSampler, OneSampleWithEveryPointNameValueAndType) {
  SamplerFixture f(FullReply());
  f.Start();
  f.Tick(kSec);
  auto s = f.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 4242u);
  EXPECT_EQ(s->Timestamp.seconds(), kSec);
  // Each value is paired with the point's type letter. Only opcounters.total has no field of its
  // own in the reply: it is the sum 1+2+3+4+5+6 = 21.
  std::map<std::string, std::pair<double, char>> want = {
      {"docdb.status.uptime", {100, 'g'}},
      {"docdb.status.connections.current", {12, 'g'}},
      {"docdb.status.connections.available", {988, 'g'}},
      {"docdb.status.connections.total_created", {345, 'd'}},
      {"docdb.status.opcounters.insert", {1, 'd'}},
      {"docdb.status.opcounters.query", {2, 'd'}},
      {"docdb.status.opcounters.update", {3, 'd'}},
      {"docdb.status.opcounters.delete", {4, 'd'}},
      {"docdb.status.opcounters.getmore", {5, 'd'}},
      {"docdb.status.opcounters.command", {6, 'd'}},
      {"docdb.status.opcounters.total", {21, 'd'}},
      {"docdb.status.metrics.cursor.timed_out", {7, 'd'}},
      {"docdb.status.metrics.cursor.open.no_timeout", {8, 'g'}},
      {"docdb.status.metrics.cursor.open.pinned", {9, 'g'}},
      {"docdb.status.metrics.cursor.open.total", {10, 'g'}},
      {"docdb.status.metrics.document.deleted", {11, 'd'}},
      {"docdb.status.metrics.document.inserted", {12, 'd'}},
      {"docdb.status.metrics.document.returned", {13, 'd'}},
      {"docdb.status.metrics.document.updated", {14, 'd'}},
      {"docdb.status.metrics.ttl.deleted_documents", {15, 'd'}},
      {"docdb.status.metrics.ttl.passes", {16, 'd'}},
      {"docdb.status.transactions.current_active", {17, 'd'}},
      {"docdb.status.transactions.current_inactive", {18, 'd'}},
      {"docdb.status.transactions.current_open", {19, 'd'}},
      {"docdb.status.transactions.total_aborted", {20, 'd'}},
      {"docdb.status.transactions.total_committed", {21, 'd'}},
      {"docdb.status.transactions.total_started", {22, 'd'}},
  };
  std::map<std::string, std::pair<double, char>> got;
  for (const auto& [name, p] : s->Points) {
    // The map key and the name inside the point are stored separately and have to agree.
    EXPECT_EQ(name, p.Name);
    got[name] = {p.Value, p.Type};
  }
  // Equality of the whole maps also catches a point that nobody expected.
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.db->CommandsNamed("serverStatus").size(), 1u);
  EXPECT_TRUE(f.events.try_recv().status == RecvStatus::kEmpty) << "the first reply never raises an event";
}

// The two missing parts are treated differently. A full reply gives 27 points; without the cursor
// part its four are left out, which makes 23, while the missing transactions still give six points
// that read 0.
TEST(StatusSampler, MissingPartsAndMistypedFields) {
  J no_cursor = FullReply();
  no_cursor["metrics"].erase("cursor");
  no_cursor.erase("transactions");
  SamplerFixture f(no_cursor);
  f.Start();
  f.Tick(kSec);
  auto s = f.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetNumMetrics(), 23u);  // no cursor part: its four points are left out
  EXPECT_FALSE(s->Has("docdb.status.metrics.cursor.open.total"));
  EXPECT_EQ(s->Get("docdb.status.transactions.total_started").Value, 0);  // a missing key reads 0

  // A field of the wrong kind fails the whole reply: no sample, one throttled warning.
  J bad = FullReply();
  bad["uptime"] = "long";
  f.db->Reply("serverStatus", bad);
  f.Tick(kSec + 1);
  f.Tick(kSec + 2);
  // One good reply and two bad ones make three. Without this wait the second bad tick might
  // already get the good reply set below and produce a sample of its own.
  f.WaitCommands(3);
  // An uptime of 103 tells this sample from the first one. It also has to be no lower than 100,
  // since a falling uptime is taken for a server restart.
  f.db->Reply("serverStatus", FullReply(103));
  f.Tick(kSec + 3);
  s = f.Next();
  ASSERT_TRUE(s);
  // The next sample in the queue is from the fourth tick, so the two failed ticks left nothing
  // behind.
  EXPECT_EQ(s->Timestamp.seconds(), kSec + 3);
  EXPECT_EQ(s->Get("docdb.status.uptime").Value, 103);
  std::string text = f.log.Text();
  size_t first = text.find("getStatus: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("getStatus: ", first + 1), std::string::npos) << "the same error logged twice:\n" << text;
}

TEST(StatusSampler, EachNewErrorTextIsLoggedAtOnce) {
  // Errors with one code and different texts, as the driver gives for any two stream failures
  // or two failures of one kind on the server; the same text again stays quiet.
  auto failure = [](const char* text) {
    return J{{"ok", 0}, {"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", text}}}};
  };
  // The sampler starts out failing here, so the first error is logged without any good reply
  // before it.
  SamplerFixture f(failure("first failure"));
  f.Start();
  f.Tick(kSec);
  f.Tick(kSec + 1);
  // Both ticks must have met the first text before it is replaced, otherwise the check for a quiet
  // repeat would prove nothing.
  f.WaitCommands(2);
  f.db->Reply("serverStatus", failure("second failure"));
  f.Tick(kSec + 2);
  f.WaitCommands(3);
  f.db->Reply("serverStatus", FullReply());
  f.Tick(kSec + 3);
  // A sample from the last tick means that the failing ticks are done, so the log can be read
  // without missing a line.
  ASSERT_TRUE(f.Next());
  const std::string text = f.log.Text();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  // Two ticks failed with this text and left one line; the second text got its own line at once,
  // although the error code is the same.
  EXPECT_EQ(count("getStatus: (Unauthorized) first failure"), 1u) << text;
  EXPECT_EQ(count("getStatus: (Unauthorized) second failure"), 1u) << text;
}

TEST(StatusSampler, ConnectionErrorEventOnlyForNoReachableServers) {
  SamplerFixture f(FullReply());
  f.Start();
  // A server error whose text ends "no reachable server" (no s): logged, no event.
  f.db->Reply("serverStatus", J{{"ok", 0}, {"$error", {{"code", 1}, {"codeName", "X"}, {"errmsg", "no reachable server"}}}});
  f.Tick(kSec);
  // The reply may be replaced only once the failing one has been used.
  f.WaitCommands(1);
  f.db->Reply("serverStatus", FullReply());
  f.Tick(kSec + 1);
  ASSERT_TRUE(f.Next());
  EXPECT_EQ(f.events.try_recv().status, RecvStatus::kEmpty);

  // The server goes away. The first failure may be the broken connection itself; once the
  // refreshed copy finds no server, every failing tick gives one event.
  f.db.reset();
  for (uint32_t sec = kSec + 2; sec <= kSec + 6; ++sec) f.Tick(sec);  // the last one only flushes
  std::vector<uint32_t> starts;
  while (auto ev = f.events.try_recv().value) {
    // The tick at kSec + 6 may still be running, so whether its event is there yet is a matter of
    // timing, and it is left out.
    if (ev->Start > kSec + 5) break;
    starts.push_back(ev->Start);
    EXPECT_EQ(ev->Type, "Database Connection Error");
    EXPECT_EQ(ev->Level, "warn");
    EXPECT_EQ(ev->Host, 4242u);
    EXPECT_EQ(ev->UUID.size(), 32u);
    EXPECT_THAT(ev->Message, ::testing::EndsWith("no reachable servers"));
  }
  // Four failing ticks count, kSec + 2 to kSec + 5. The first may give no event, so three are
  // certain and only the last three are compared.
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(starts.end() - 3, starts.end()),
            (std::vector<uint32_t>{kSec + 3, kSec + 4, kSec + 5}));
  EXPECT_EQ(f.samples.size(), 0u);
}

// ---- the detector on its own ----

ServerStatus Reply(int64_t uptime, int64_t current, int64_t available) {
  // Sets just the fields these tests vary: the uptime for restarts and the two connection counts
  // for the limit.
  ServerStatus s;
  s.Uptime = uptime;
  s.Connections.Current = current;
  s.Connections.Available = available;
  return s;
}

TEST(StatusEventDetector, MaxConnectionsThresholdAndLatch) {
  // The limit is 95 percent of current plus available, cut to a whole number, and reaching it is
  // enough. 95 and 5 make 100, so 95 meets the limit of 95; 94 and 6 have the same limit and stay
  // below; 94 and 5 make 99, whose 94.05 becomes 94.
  struct Case {
    int64_t current, available;
    bool event;
    std::string message;
  } cases[] = {
      {95, 5, true, "Current connections of 95 crossed threshold limit of 95"},
      {94, 6, false, ""},
      {94, 5, true, "Current connections of 94 crossed threshold limit of 94"},  // 94.05 truncated
  };
  for (const auto& c : cases) {
    Chan<api::Event> events(40);
    StatusEventSettings settings;
    settings.host_id = 7;
    StatusEventDetector d(&events, settings);
    // 999 connections out of 1000 are well over the limit, which shows that the first reply raises
    // nothing even then.
    d.DetectEvents(SysTime(std::chrono::seconds(kSec)), Reply(10, 999, 1));  // the first: remembered only
    EXPECT_EQ(events.size(), 0u);
    d.DetectEvents(SysTime(std::chrono::seconds(kSec + 1)), Reply(11, c.current, c.available));
    auto ev = events.try_recv();
    // Ends the test on a mismatch, since the checks below read the event's value.
    ASSERT_EQ(ev.ok(), c.event) << c.current << "/" << c.available;
    if (c.event) {
      EXPECT_EQ(ev.value->Type, "Approaching Max Connections");
      EXPECT_EQ(ev.value->Metric, "docdb.status.connections.current");
      EXPECT_EQ(ev.value->Level, "warn");
      EXPECT_EQ(ev.value->Start, kSec + 1);
      EXPECT_EQ(ev.value->Host, 7u);
      EXPECT_EQ(ev.value->Message, c.message);
    }
  }

  // The latch: no second event while at or above; one more after falling below once.
  Chan<api::Event> events(40);
  StatusEventDetector d(&events, {});
  const SysTime t{std::chrono::seconds(kSec)};
  int64_t up = 1;
  // The total stays at 100, so the limit stays at 95. Nothing takes events off the queue, which
  // makes its size the running total: 96 raises the first, 97 and 95 are still at or above the
  // limit, 50 clears the latch and the next 96 raises the second. The uptime keeps growing so that
  // no reply looks like a restart.
  for (auto [cur, want_events] : std::vector<std::pair<int64_t, size_t>>{
           {0, 0}, {96, 1}, {97, 1}, {95, 1}, {50, 1}, {96, 2}, {95, 2}, {96, 2}}) {
    d.DetectEvents(t, Reply(up++, cur, 100 - cur));
    EXPECT_EQ(events.size(), want_events) << cur;
  }

  // A full queue: a warning, and the next reply tries again.
  LogCapture log(log::kInfo);
  Chan<api::Event> full(1);
  // Fills the only place in the queue, so the detector's own event can't get in.
  full.send(api::Event{});
  StatusEventDetector e(&full, {});
  e.DetectEvents(t, Reply(1, 0, 100));
  e.DetectEvents(t, Reply(2, 99, 1));
  // The latch is set only when the event was really queued. Setting it earlier would lose the
  // event for as long as the connections stay above the limit.
  EXPECT_FALSE(e.max_conns_raised());
  EXPECT_THAT(log.Text(), HasSubstr("Unable to queue event for max db connections threshold"));
  full.try_recv();
  e.DetectEvents(t, Reply(3, 99, 1));
  EXPECT_TRUE(e.max_conns_raised());
}

TEST(StatusEventDetector, RestartRaisesTheEventAndExits31AfterTheDelay) {
  LogCapture log(log::kInfo);
  // Turns the exit into an ExitCalled exception, so the test process survives and can look at the
  // code.
  ScopedExitCatcher catcher;
  Chan<api::Event> events(40);
  std::vector<Duration> waits;
  std::thread exit_task;
  int exit_code = 0;
  StatusEventSettings settings;
  settings.host_id = 3;
  // Records the delay in place of waiting it out. The exit thread writes to waits, so it is read
  // only after the join.
  settings.sleep = [&](Duration d) { waits.push_back(d); };
  // The body is captured by copy because the parameter is gone once this function returns, while
  // the thread may still be running it. The exception is caught inside the thread, since one that
  // leaves a thread's function terminates the process.
  settings.start_task = [&](std::function<void()> body) {
    exit_task = std::thread([&, body] {
      try {
        body();
      } catch (const ExitCalled& e) {
        exit_code = e.code;
      }
    });
  };
  StatusEventDetector d(&events, settings);
  const SysTime t{std::chrono::seconds(kSec)};
  d.DetectEvents(t, Reply(100, 1, 100));
  d.DetectEvents(t, Reply(100, 1, 100));  // the same second twice: no restart
  d.DetectEvents(t, Reply(101, 1, 100));
  EXPECT_FALSE(exit_task.joinable());
  // Only a lower uptime counts as a restart: 100 to 100 and 100 to 101 passed quietly, 101 to 5
  // starts the exit task.
  d.DetectEvents(t, Reply(5, 1, 100));
  ASSERT_TRUE(exit_task.joinable());
  exit_task.join();
  EXPECT_EQ(exit_code, 31);
  EXPECT_EQ(waits, std::vector<Duration>{5s});
  auto ev = events.try_recv();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value->Type, "Database Server Restart");
  EXPECT_EQ(ev.value->Metric, "mongo.status.uptime");
  // The old value is that of the reply just before, 101, and not the 100 seen first.
  EXPECT_EQ(ev.value->Message, "uptime 101 -> 5");
  EXPECT_EQ(ev.value->Host, 3u);
  EXPECT_THAT(log.Text(), HasSubstr("[FATAL] pid["));
  EXPECT_THAT(log.Text(), HasSubstr("database server restart/failover detected; exiting"));
}

}  // namespace
}  // namespace bp::collectors
