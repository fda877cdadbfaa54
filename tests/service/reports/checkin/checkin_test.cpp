// The task status table, its handles and the check-in, against the recording service.
#include "service/reports/checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ident.h"
#include "core/md5.h"
#include "runtime/process/panic.h"
#include "service/reports/features/features.h"
#include "service/report_service.h"

namespace bp::checkin {
namespace {

using bp::testing::ReportServiceTest;

TEST(CheckinTable, ExitIsRefinedByTheStatusBefore) {
  struct Case {
    std::string before;  // empty: no entry
    std::string stored;
  };
  const Case cases[] = {{"", "ExitedOK"},         {"OK", "ExitedOK"},     {"Started", "ExitedOK"},
                        {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"},
                        {"Error", "Exited"},      {"Unfinished", "Exited"}, {"Timeout", "Exited"},
                        {"Exited", "Exited"}};
  for (const auto& c : cases) {
    Table t;
    if (c.before == "Exited") t.Update("task", "Error", "");  // "Exited" is stored only after a failure
    if (!c.before.empty()) t.Update("task", c.before, "ev");
    if (c.before == "Exited") {
      ASSERT_EQ(t.Get("task"), "Exited");
    }
    EXPECT_EQ(t.Update("task", "Exited", ""), c.stored) << c.before;
    EXPECT_EQ(t.Get("task"), c.stored) << c.before;
  }
}

TEST(CheckinTable, HandleStatusesAndTheirEvents) {
  Table t;
  auto s = t.StartWithTimeout("sampler");
  EXPECT_EQ(s->Get(), "Started");
  s->Warn("slow");
  auto snap = t.Snapshot();
  ASSERT_EQ(snap.Tasks->size(), 1u);
  EXPECT_EQ((*snap.Tasks)[0].Status, "Warn");
  EXPECT_EQ((*snap.Tasks)[0].Event, "slow");
  s->CondOk(false);
  EXPECT_EQ(s->Get(), "Error");
  EXPECT_EQ((*t.Snapshot().Tasks)[0].Event, "");
  s->Unfinished("no creds");
  EXPECT_EQ((*t.Snapshot().Tasks)[0].Event, "no creds");
  s->Exit();
  EXPECT_EQ(s->Get(), "Exited");

  auto w = t.StartWithTimeout("warner");
  w->Warn("w");
  w->Exit();
  EXPECT_EQ(w->Get(), "ExitedWarn");
}

TEST(CheckinTable, ChangeAfterExitPanicsWithTheTaskName) {
  Table t;
  auto s = t.StartWithTimeout("worker");
  s->Exit();
  EXPECT_EQ(s->Get(), "ExitedOK");
  try {
    s->Ok();
    FAIL() << "no panic";
  } catch (const process::Panic& p) {
    EXPECT_EQ(p.value(), "checkin OK for exited worker");
  }
  EXPECT_EQ(s->Get(), "ExitedOK");
  // A new handle for the same task (a restarted body) starts its entry again.
  auto again = t.StartWithTimeout("worker");
  EXPECT_EQ(again->Get(), "Started");
}

TEST(CheckinTable, PanicInsideTheBodyLeavesExitedAndTheSamePanicGoesOn) {
  Table t;
  auto s = t.StartWithTimeout("body");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->Ok();
  try {
    ExitGuard guard(s);
    throw process::Panic("boom");
  } catch (const process::Panic& p) {
    EXPECT_EQ(p.value(), "boom");
  }
  EXPECT_EQ(s->Get(), "Exited");
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));

  auto quiet = t.StartWithTimeout("quiet");
  { ExitGuard guard(quiet); }
  EXPECT_EQ(quiet->Get(), "ExitedOK");
}

TEST(CheckinTable, ShaIsTheTextAfterTheLastBlank) {
  struct Case {
    std::string build, sha;
  };
  const Case cases[] = {{"1.4.2 2024-03-05 abc123", "abc123"}, {"nosha", ""}, {" onlyleading", ""},
                        {"v1 ", ""}, {"", ""}};
  for (const auto& c : cases) {
    Table t;
    t.Setup("agent", "1.0", c.build, nullptr);
    EXPECT_EQ(t.Snapshot().Sha, c.sha) << c.build;
  }
}

// The schedule from its definition: a minute's offset is the first four bytes, big-endian, of
// the MD5 of (minute start + seed) as four big-endian bytes, modulo 60.
uint32_t ExpectedNext(uint32_t now, uint32_t seed) {
  const uint32_t m = now % 60 == 0 ? now : now - now % 60 + 60;
  const uint32_t v = m + seed;
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  Md5Digest d = Md5(std::string_view(reinterpret_cast<const char*>(be), 4));
  const uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return m + r % 60;
}

TEST(CheckinSchedule, SecondDependsOnHostAndMinute) {
  EXPECT_EQ(CheckinSeed("tok", 42), static_cast<uint32_t>(IDFromString("tok:42")));
  std::set<uint32_t> offsets;
  for (uint64_t host : {1ull, 42ull, 18446744073709551615ull}) {
    const uint32_t seed = CheckinSeed("secret-token", host);
    for (uint32_t now : {1700000000u, 1700000041u, 1700000060u, 1700003599u}) {
      const uint32_t next = NextCheckin(now, seed);
      EXPECT_EQ(next, ExpectedNext(now, seed)) << host << " " << now;
      const uint32_t minute = now % 60 == 0 ? now : now - now % 60 + 60;
      EXPECT_GE(next, minute);
      EXPECT_LT(next, minute + 60);
      offsets.insert(next % 60);
    }
  }
  EXPECT_GT(offsets.size(), 3u) << "hosts and minutes should spread out";
}

TEST(CheckinSchedule, ZeroOffsetOnAWholeMinuteChecksInOnceMore) {
  // Find a minute whose offset is 0 for this seed.
  const uint32_t seed = CheckinSeed("tok", 7);
  uint32_t m = 1700000040;  // a whole minute
  while (NextCheckin(m, seed) != m) m += 60;
  // A check-in at m schedules m itself: the next tick (m + 1) checks in again, and only then
  // does the schedule move into the following minute.
  EXPECT_EQ(NextCheckin(m, seed), m);
  const uint32_t after = NextCheckin(m + 1, seed);
  EXPECT_GE(after, m + 60);
  EXPECT_LT(after, m + 120);
}

class CheckinServiceTest : public ReportServiceTest {};

TEST_F(CheckinServiceTest, SendPostsTheRecordWithEveryTask) {
  StartService();
  Table t;
  t.Setup("bp-docdb-metrics", "1.2.3", "1.2.3 2024-03-05 deadbeef", client_);
  {
    api::AgentStatus empty = t.Snapshot();
    EXPECT_TRUE(empty.Tasks && empty.Tasks->empty());
  }
  t.Send(77);
  clock_.Advance(std::chrono::seconds(5));
  t.StartWithTimeout("a")->Ok();
  t.Update("sendEvents", "Started", "");
  t.Send(77);
  auto reqs = Requests("/v2/hosts/77/agents/bp-docdb-metrics/checkin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  auto first = Body(reqs[0]);
  EXPECT_EQ(first["tasks"], nlohmann::json::array());
  EXPECT_EQ(first["pid"], static_cast<int64_t>(getpid()));
  EXPECT_EQ(first["version"], "1.2.3");
  EXPECT_EQ(first["sha"], "deadbeef");
  EXPECT_EQ(first["started"], 1700000000);
  EXPECT_EQ(first["ts"], 1700000000);
  auto second = Body(reqs[1]);
  EXPECT_EQ(second["started"], 1700000000);
  EXPECT_EQ(second["ts"], 1700000005);
  std::map<std::string, std::string> tasks;
  for (const auto& e : second["tasks"]) tasks[e["name"]] = e["status"];
  EXPECT_EQ(tasks, (std::map<std::string, std::string>{{"a", "OK"}, {"sendEvents", "Started"}}));
  EXPECT_NE(Log().find("checkin OK"), std::string::npos);
}

TEST_F(CheckinServiceTest, FailuresAreLoggedAndNotRepeated) {
  StartService(R"([
    {"path": "/v2/hosts/1/", "status": 500, "body": "{}", "times": 1},
    {"path": "/v2/hosts/1/", "status": 202, "times": 1},
    {"path": "/v2/hosts/1/", "delay_ms": 3000, "times": 1}
  ])");
  Table t;
  t.Setup("agent", "1", "1", client_);
  t.Send(1);
  EXPECT_NE(Log().find(Line("WARN", "checkin failed: HTTP Status Code: 500 Internal Server Error")), std::string::npos)
      << Log();
  t.Send(1);
  EXPECT_NE(Log().find("checkin failed with http status 202 202 Accepted"), std::string::npos) << Log();
  client_->SetTimeout(std::chrono::milliseconds(300));
  t.Send(1);
  EXPECT_EQ(Requests().size(), 3u);  // one request each: no retries
  EXPECT_EQ(Log().find("checkin OK"), std::string::npos) << Log();
  auto lines = Log();
  size_t warns = 0;
  for (size_t p = lines.find("checkin failed:"); p != std::string::npos; p = lines.find("checkin failed:", p + 1)) ++warns;
  EXPECT_EQ(warns, 2u) << lines;
}

TEST_F(CheckinServiceTest, LoopChecksInAtOnceThenOncePerMinuteAtTheHostsSecond) {
  StartService();
  Table t;
  t.Setup("agent", "1", "1", client_);
  auto ticker = Ticker::NewManual();
  auto sub = ticker->Subscribe("SendLoop");
  auto& ticks = sub->C();
  const uint64_t host = 5;
  std::thread loop([&] {
    t.SendLoop("tok", host, ticks);
    sub->Unsubscribe();
  });
  const uint32_t start = 1700000017;
  std::vector<uint32_t> expected{start};
  const uint32_t seed = CheckinSeed("tok", host);
  for (uint32_t next = ExpectedNext(start, seed); next < start + 240; next = ExpectedNext(next, seed)) {
    expected.push_back(next);
  }
  for (uint32_t s = start; s < start + 240; ++s) Tick(*ticker, ticks, At(s));
  ticker->Stop();
  loop.join();
  std::vector<uint32_t> sent;
  for (const auto& b : Bodies("/v2/hosts/5/agents/agent/checkin")) sent.push_back(b["ts"].get<uint32_t>());
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(ticker->FinishCh().closed());
}

TEST_F(CheckinServiceTest, StartupAndShutdownEvents) {
  StartService(R"([{"path": "/v2/events", "status": 503, "times": 1}])");
  SendStartupEvent(*client_, 9, "bp-docdb-metrics", "1.2.3");
  EXPECT_NE(Log().find("could not send agent startup event to API"), std::string::npos);
  SendStartupEvent(*client_, 9, "bp-docdb-metrics", "1.2.3");
  EXPECT_NE(Log().find("sent agent startup event to API"), std::string::npos);
  SendShutdownEvent(*client_, 9, "bp-docdb-metrics 1.2.3 stopped: signal received (terminated)");
  auto bodies = Bodies("/v2/events");
  ASSERT_EQ(bodies.size(), 3u);
  auto up = bodies[1];
  EXPECT_EQ(up["type"], "Agent Startup");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["host"], 9);
  EXPECT_EQ(up["group"], "system");
  EXPECT_EQ(up["start"], 1700000000);
  EXPECT_EQ(up["message"], "bp-docdb-metrics starting version 1.2.3");
  EXPECT_EQ(up["uuid"].get<std::string>().size(), 32u);
  EXPECT_NE(up["uuid"], bodies[0]["uuid"]);
  EXPECT_EQ(bodies[2]["type"], "Agent Shutdown");
  EXPECT_EQ(bodies[2]["message"], "bp-docdb-metrics 1.2.3 stopped: signal received (terminated)");
  EXPECT_NE(Log().find("sending shutdown event"), std::string::npos);
  EXPECT_EQ(Log().find("could not send shutdown event:"), std::string::npos);
}

// Many tasks change their statuses while features mirror them and check-ins snapshot the
// table: the handle-then-table and handle-then-registry orders never deadlock.
TEST(CheckinLockOrder, ConcurrentUpdatesMirrorsAndSnapshots) {
  Table t;
  features::Registry reg;
  std::vector<std::shared_ptr<State>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(t.StartWithTimeout("task" + std::to_string(i)));
    reg.Register("feature" + std::to_string(i), "d").MirrorCheckin(*handles.back());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        auto& h = *handles[(i + k) % handles.size()];
        switch (k % 4) {
          case 0: h.Ok(); break;
          case 1: h.Warn("w"); break;
          case 2: h.Error("e"); break;
          default: t.Update("direct" + std::to_string(i), "OK", ""); break;
        }
        (void)h.Get();
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      (void)t.Snapshot();
      (void)reg.List();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  for (auto& f : reg.List()) EXPECT_NE(f.State, "Uninitialized") << f.Name;
}

}  // namespace
}  // namespace bp::checkin
