// The running agent seen from outside: the real binary against the recording service, started,
// stopped by signals, refused as a second instance, and ended by each start-up failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/entry/orderly_stop.h"
#include "e2e/agent_fixture.h"
#include "peers/aggregator_listener.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool IsEvent(const nlohmann::json& request, const std::string& type) {
  return request["method"] == "POST" && request["path"] == "/api/v2/events" && BodyOf(request)["type"] == type;
}

class AgentE2E : public AgentFixture {
 protected:
  void SetUp() override {
    StartRecordingService(nlohmann::json::array({
        EmptyConfigRule(),
        {{"path", "/api/v2/hosts/43/agents/bp-docdb-metrics/config"}, {"method", "GET"}, {"status", 500}},
    }));
  }

  std::unique_ptr<AgentProcess> Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                                      const std::string& name = "agent") {
    return std::make_unique<AgentProcess>(Args(std::move(extra)), Env(std::move(env)), dir_.File(name));
  }

  // Configuration reports the service has received from every agent of the test so far.
  size_t ConfigReports() const {
    size_t n = 0;
    for (const auto& r : Requests(dir_.File("requests.jsonl")))
      n += r["method"] == "PUT" && r["path"] == std::string(kConfigPath) + "/current";
    return n;
  }
  // Waits until an agent started after `reports_before` reports were in has reported its
  // configuration. The start-up line comes before the stop handlers are installed, and a
  // signal before them ends the process at once; the report comes after them, so a signal
  // from then on runs the orderly stop.
  bool WaitUntilItStopsInOrder(AgentProcess& agent, size_t reports_before) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
      if (ConfigReports() > reports_before) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Waits until the database has answered (or is answering) `n` more status commands than `after`.
bool WaitForStatusCommands(testing::FakeDocDb& db, AgentProcess& agent, size_t n, size_t after = 0,
                           std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
    if (db.CommandsNamed("serverStatus").size() >= after + n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

constexpr const char* kStarted = "bp-docdb-metrics version 1.8.438 on host 42 starting (binding ";

TEST_F(AgentE2E, FetchesItsConfigurationFirstAndLogsTheStartLine) {
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForErr(kStarted)) << agent->Err();
  ASSERT_TRUE(WaitUntilItStopsInOrder(*agent, 0)) << agent->Err();
  EXPECT_NE(agent->Err().find(std::string(kStarted) + "), sending to [127.0.0.1:9] and http://127.0.0.1:"), std::string::npos)
      << agent->Err();
  std::vector<nlohmann::json> reqs = Requests(dir_.File("requests.jsonl"));
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], kConfigPath);
  // The token is never in the log.
  EXPECT_EQ(agent->Err().find("tok-secret-1"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentE2E, ReportsItsConfigurationWithSecretsMaskedThenChecksInThenAnnouncesItsStart) {
  // The service is reached through a SOCKS5 proxy whose password sits in "proxy-uri".
  testing::PeerProcess socks({"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/socks5_peer.py", "--record",
                              dir_.File("socks.jsonl"), "--user", "mon", "--password", "pw-proxy-7"},
                             1);
  const std::string proxy = "socks5://mon:pw-proxy-7@127.0.0.1:" + std::to_string(socks.port());
  auto agent = Start({"-proxy-uri=" + proxy, "-security-gateway=https://gw:gw-pass-9@127.0.0.1:1/"});
  ASSERT_TRUE(WaitForRequest(*agent, [](const nlohmann::json& r) { return IsEvent(r, "Agent Startup"); }))
      << agent->Err();

  std::vector<nlohmann::json> reqs = Requests(dir_.File("requests.jsonl"));
  ASSERT_GE(reqs.size(), 4u);
  const std::string agent_path = "/api/v2/hosts/42/agents/bp-docdb-metrics";
  struct Want {
    std::string method, path, query;
  };
  const Want want[] = {{"GET", agent_path + "/config", ""},
                       {"PUT", agent_path + "/config/current", "version=1"},
                       {"POST", agent_path + "/checkin", ""},
                       {"POST", "/api/v2/events", ""}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i]["method"], want[i].method);
    EXPECT_EQ(reqs[i]["path"], want[i].path);
    EXPECT_EQ(reqs[i]["query"], want[i].query);
    EXPECT_FALSE(reqs[i].contains("gunzip_error")) << reqs[i].dump();
  }

  // The report names every option with its source; secrets go as "secret", a URL password masked.
  nlohmann::json elems = BodyOf(reqs[1])["Elems"];
  ASSERT_TRUE(elems.is_object()) << reqs[1].dump();
  EXPECT_EQ(elems["api-token"], (nlohmann::json{{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}))
      << elems["api-token"].dump();
  EXPECT_EQ(elems["proxy-uri"]["value"], "socks5://mon:xxxxx@127.0.0.1:" + std::to_string(socks.port()));
  EXPECT_EQ(elems["host-id"]["value"], "42");

  nlohmann::json checkin = BodyOf(reqs[2]);
  EXPECT_EQ(checkin["pid"], agent->pid()) << checkin.dump();
  EXPECT_EQ(checkin["version"], "1.8.438");

  nlohmann::json startup = BodyOf(reqs[3]);
  EXPECT_EQ(startup["type"], "Agent Startup");
  EXPECT_EQ(startup["host"], 42);
  EXPECT_EQ(startup["level"], "info");
  EXPECT_EQ(startup["message"], "bp-docdb-metrics starting version 1.8.438");

  // The gateway line comes later in the start-up than the startup event: wait for it, so that the
  // log checked below is the whole start-up's.
  EXPECT_TRUE(agent->WaitForErr("Sample text will be sent to Security Gateway at https://gw:xxxxx@127.0.0.1:1/\n"))
      << agent->Err();

  // No secret is in the clear in any body or in the log; the token goes only as the credential.
  for (const auto& r : Requests(dir_.File("requests.jsonl"))) {
    const std::string body = BodyOf(r).dump();
    for (const char* secret : {"tok-secret-1", "pw-proxy-7", "gw-pass-9"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << r["path"];
    }
  }
  for (const char* secret : {"tok-secret-1", "pw-proxy-7", "gw-pass-9"}) {
    EXPECT_EQ(agent->Err().find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(ReadWhole(dir_.File("socks.jsonl")).empty());  // the requests really went through the proxy

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// The two moments a stop can come: while the agent waits for a database it cannot reach, and
// once it is connected and its collectors sample every second.
enum class StopWhen { kConnectionWait, kRunning };
void PrintTo(StopWhen w, std::ostream* os) { *os << (w == StopWhen::kConnectionWait ? "connection wait" : "running"); }

class AgentStopE2E : public AgentE2E, public ::testing::WithParamInterface<std::tuple<StopWhen, int>> {};

TEST_P(AgentStopE2E, StopsCleanlyWithinTheLimitAnnouncesItAndLogsTheExitLine) {
  const auto [when, sig] = GetParam();
  std::unique_ptr<testing::FakeDocDb> db;
  std::unique_ptr<AgentProcess> agent;
  if (when == StopWhen::kConnectionWait) {
    // Nothing listens on the discard port on loopback: every round fails and the loop waits.
    std::ofstream(dir_.File("creds.json")) << R"({"127.0.0.1:9": {"user": "mon", "pass": "pw-1"}})";
    agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:9"});
    // The failed round is reported to the service before the loop waits for the next one.
    ASSERT_TRUE(WaitForRequest(*agent, [](const nlohmann::json& r) {
      return r["path"] == "/api/v2/asserts/asserts" &&
             BodyOf(r).dump().find("Could not connect to database using provided file credentials") != std::string::npos;
    })) << agent->Err();
  } else {
    db = StartDatabase();
    agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text()});
    ASSERT_TRUE(WaitForStatusCommands(*db, *agent, 2)) << agent->Err();
  }
  ASSERT_TRUE(WaitForRequest(*agent, [](const nlohmann::json& r) { return IsEvent(r, "Agent Startup"); }))
      << agent->Err();

  auto t0 = std::chrono::steady_clock::now();
  agent->Signal(sig);
  std::optional<int> code = agent->Wait(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(code.has_value()) << agent->Err();
  EXPECT_EQ(*code, 0) << agent->Err();
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string name = sig == SIGINT ? "interrupt" : "terminated";
  EXPECT_NE(agent->Err().find("bp-docdb-metrics version 1.8.438 exiting on " + name + " [event:sent] [extra:clean]\n"),
            std::string::npos)
      << agent->Err();

  std::vector<nlohmann::json> shutdowns;
  for (const auto& r : Requests(dir_.File("requests.jsonl"))) {
    if (IsEvent(r, "Agent Shutdown")) shutdowns.push_back(BodyOf(r));
  }
  ASSERT_EQ(shutdowns.size(), 1u) << agent->Err();
  EXPECT_EQ(shutdowns[0]["message"], "bp-docdb-metrics 1.8.438 stopped: signal received (" + name + ")");
  EXPECT_EQ(shutdowns[0]["host"], 42);
  EXPECT_EQ(shutdowns[0]["level"], "info");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AgentStopE2E,
    ::testing::Combine(::testing::Values(StopWhen::kConnectionWait, StopWhen::kRunning), ::testing::Values(SIGTERM, SIGINT)),
    [](const ::testing::TestParamInfo<std::tuple<StopWhen, int>>& i) {
      return std::string(std::get<0>(i.param) == StopWhen::kConnectionWait ? "ConnectionWait" : "Running") +
             (std::get<1>(i.param) == SIGINT ? "SIGINT" : "SIGTERM");
    });

// Where the stop hangs, and the marker its exit line must name.
enum class Stall { kStatusCommand, kDial };
void PrintTo(Stall s, std::ostream* os) { *os << (s == Stall::kStatusCommand ? "status command" : "dial"); }

class AgentHungStopE2E : public AgentE2E, public ::testing::WithParamInterface<Stall> {};

TEST_P(AgentHungStopE2E, EndsOnTimeWithTheMarkerOfTheStageItHungIn) {
  std::unique_ptr<testing::FakeDocDb> db;
  std::unique_ptr<AgentProcess> agent;
  std::string marker;
  if (GetParam() == Stall::kStatusCommand) {
    db = StartDatabase();
    agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text()});
    ASSERT_TRUE(WaitForStatusCommands(*db, *agent, 2)) << agent->Err();
    // The next status command stalls past the stop's limit (and within the driver's 10 s socket
    // time-out), so the status sampler cannot leave its tick and the ticker never finishes.
    db->Reply("serverStatus", {{"$sleep", 30}});
    const size_t before = db->CommandsNamed("serverStatus").size();
    ASSERT_TRUE(WaitForStatusCommands(*db, *agent, 1, before)) << agent->Err();
    // The marker names the one holder the ticker's finish still waits for.
    marker = std::string(entry::kTickerMarker) + " (still subscribed: getStatus)";
  } else {
    // A database that takes the connection and never answers holds the first dial for the
    // driver's 10 s connect time-out; the stop cannot cut it short and waits for the call.
    db = StartDatabase({{"never_answer", true}});
    agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text()});
    ASSERT_TRUE(agent->WaitForErr("credentials sources:")) << agent->Err();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (db->Connections() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(db->Connections(), 0) << agent->Err();
    marker = "exitedConnectToDB";
  }

  auto t0 = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  std::optional<int> code = agent->Wait(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(code.has_value()) << agent->Err();
  EXPECT_EQ(*code, 0) << agent->Err();
  EXPECT_GT(took, 5s);  // it did wait for the stage, up to the limit
  EXPECT_LT(took, 6500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(agent->Err().find("bp-docdb-metrics version 1.8.438 exiting on terminated [event:sent] [extra:timeout:" +
                              marker + "]\n"),
            std::string::npos)
      << agent->Err();
}

INSTANTIATE_TEST_SUITE_P(Stalls, AgentHungStopE2E, ::testing::Values(Stall::kStatusCommand, Stall::kDial),
                         [](const ::testing::TestParamInfo<Stall>& i) {
                           return i.param == Stall::kStatusCommand ? "StatusCommand" : "Dial";
                         });

TEST_F(AgentE2E, ASecondInstanceForTheSameHostExitsFiveAndTheFirstKeepsRunning) {
  auto first = Start({}, {}, "first");
  ASSERT_TRUE(first->WaitForErr(kStarted)) << first->Err();
  ASSERT_TRUE(WaitUntilItStopsInOrder(*first, 0)) << first->Err();

  auto second = Start({}, {}, "second");
  EXPECT_EQ(second->Wait(20s), 5) << second->Err();
  EXPECT_NE(second->Err().find("another instance appears to be running\n"), std::string::npos) << second->Err();
  EXPECT_FALSE(first->Exited());

  // A supervisor's child takes no lock, so it starts beside the first (with a run directory of
  // its own: the query link's socket name is the first's otherwise).
  size_t reports = ConfigReports();
  auto child = Start({"-lock-dir=" + dir_.File("child-lock"), "-run-dir=" + dir_.File("child-run")},
                     {"__BP_SUPERVISOR=1"}, "child");
  ASSERT_TRUE(child->WaitForErr(kStarted)) << child->Err();
  ASSERT_TRUE(WaitUntilItStopsInOrder(*child, reports)) << child->Err();
  EXPECT_FALSE(fs::exists(dir_.File("child-lock")));

  for (auto* a : {first.get(), child.get()}) a->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
  EXPECT_EQ(child->Wait(10s), 0);
  // The lock file stays, and a new agent takes it over.
  EXPECT_TRUE(fs::exists(dir_.File("lock/bp-docdb-metrics_42")));
  reports = ConfigReports();
  auto again = Start({}, {}, "again");
  ASSERT_TRUE(again->WaitForErr(kStarted)) << again->Err();
  ASSERT_TRUE(WaitUntilItStopsInOrder(*again, reports)) << again->Err();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(10s), 0);
}

TEST_F(AgentE2E, EachStartupFailureEndsWithItsMessageAndCode) {
  std::ofstream(dir_.File("plain-file")) << "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  for (const Case& c : {
           Case{{"-host-id=0"}, 1, "host-id flag required.\n"},
           Case{{"-api-token="}, 3, "api-token flag required.\n"},
           Case{{"-log-type=syslog"}, 1, "syslog unsupported"},
           Case{{"-log-type=journal"}, 1, "illegal value for --log-type:journal\n"},
           Case{{"-log-type=file", "-log-dir=" + dir_.File("plain-file")}, 1, "[FATAL]"},
           Case{{"-tags-sync-mode=replace"}, 1, "Illegal value for --tags-sync-mode: \"replace\"\n"},
           Case{{"-binding=ns@(10.0.0.5:27017)"}, 1, "invalid binding namespace ns@(10.0.0.5:27017)\n"},
           Case{{"-query-comment-pattern=("}, 1, "Invalid query-comment-pattern regexp \"(\" : error parsing regexp: "},
           Case{{"-strip-columns-regexp-select=a)"}, 1, "Invalid strip-columns-regexp-select regexp \"a)\" : "},
           Case{{"-query-blacklist-pattern=["}, 1, "Invalid blacklist pattern: error parsing regexp: "},
           Case{{"-lock-dir=" + dir_.File("plain-file") + "/locks"}, 1,
                "error creating locking directory (" + dir_.File("plain-file") + "/locks): "},
           Case{{"-proxy-uri=gopher://proxy.test:70"}, 4, "bad proxy: "},
           Case{{"-host-id=43"}, 7, "failed to get config from the API: "},
       }) {
    SCOPED_TRACE(c.args[0]);
    AgentProcess agent(Args(c.args), Env(), dir_.File("failing"));
    EXPECT_EQ(agent.Wait(20s), c.code) << agent.Err();
    EXPECT_NE(agent.Err().find(c.text), std::string::npos) << agent.Err();
  }
}

TEST_F(AgentE2E, ConnectsWithTheCredentialsFileReportsTheRoleAndStopsCleanly) {
  testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", testing::MonitorUser("pw-1")}}}});
  std::ofstream(dir_.File("creds.json"))
      << nlohmann::json{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
  auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db.port_text()});
  ASSERT_TRUE(agent->WaitForErr(kStarted)) << agent->Err();
  // The role question comes after the connection; a primary is reported to the service.
  auto until = std::chrono::steady_clock::now() + 30s;
  bool role_reported = false;
  while (!role_reported && std::chrono::steady_clock::now() < until && !agent->Exited()) {
    for (const auto& r : Requests(dir_.File("requests.jsonl"))) {
      if (r["method"] == "PUT" && r["path"] == "/api/v2/hosts/42/config") role_reported = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(role_reported) << agent->Err();
  EXPECT_FALSE(db.CommandsNamed("isMaster").empty());
  EXPECT_EQ(agent->Err().find("pw-1"), std::string::npos) << agent->Err();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

TEST_F(AgentE2E, StatusSamplesReachTheAggregatorEverySecond) {
  testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", testing::MonitorUser("pw-1")}}}});
  testing::AggregatorListener aggr;
  std::ofstream(dir_.File("creds.json"))
      << nlohmann::json{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
  std::filesystem::create_directories(dir_.File("log"));
  auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db.port_text(),
                      "-aggr-uri=" + aggr.address(), "-enable-cloudwatch=false"});
  ASSERT_TRUE(agent->WaitForErr("Using aggregator URI " + aggr.address())) << agent->Err();

  // Status points arrive stamped with consecutive seconds.
  std::set<int64_t> seconds;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (seconds.size() < 4 && std::chrono::steady_clock::now() < until && !agent->Exited()) {
    for (const auto& r : aggr.Records()) {
      for (const auto& p : r.value("points", nlohmann::json::array())) {
        if (p["name"].get<std::string>().rfind("docdb.status.", 0) == 0) seconds.insert(r["ts"].get<int64_t>());
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GE(seconds.size(), 4u) << agent->Err();
  std::vector<int64_t> v(seconds.begin(), seconds.end());
  int gaps = 0;
  for (size_t i = 1; i < v.size(); ++i) gaps += v[i] - v[i - 1] > 1;
  EXPECT_LE(gaps, 1) << ::testing::PrintToString(v);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

// With the database gone every status tick fails with an unreachable server; the service hears
// of it once per "event-resend-period", not once per tick, and once more at the stop: the report
// the last tick left pending goes, although its period has not passed.
//
// A report is pending only from a failed tick's end to the next tick, which drops it, so the
// stop must reach the event sender inside that second. On a loaded machine it sometimes does
// not; a miss is told apart from a lost report by trying again with a new agent, and a miss
// three times running fails. What must hold on every try: no send fails at the stop, and the
// stop is clean.
TEST_F(AgentE2E, ALostDatabaseIsReportedAtMostOncePerResendPeriodAndOnceMoreAtTheStop) {
  auto lost = [](const nlohmann::json& r) { return IsEvent(r, "Database Connection Error"); };
  auto reported = [&] {
    size_t n = 0;
    for (const auto& r : Requests(dir_.File("requests.jsonl"))) n += lost(r);
    return n;
  };
  std::filesystem::create_directories(dir_.File("log"));
  bool flushed = false;
  for (int attempt = 0; attempt < 3 && !flushed; ++attempt) {
    const size_t before = reported();
    auto db = StartDatabase();
    auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text(),
                        "-event-resend-period=1h", "-enable-cloudwatch=false", "-enable-tablesize=false"});
    ASSERT_TRUE(WaitForStatusCommands(*db, *agent, 2)) << agent->Err();
    db.reset();

    const auto until = std::chrono::steady_clock::now() + 30s;
    while (reported() == before && std::chrono::steady_clock::now() < until && !agent->Exited()) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(reported(), before) << agent->Err();
    // Several more failing ticks, each of which would have posted one more event.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(reported(), before + 1) << agent->Err();
    EXPECT_FALSE(agent->Exited()) << agent->Err();

    // Soon after a tick, when its failure is pending at the event sender.
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + 1300ms);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Err();
    const size_t at_stop = reported() - before;
    EXPECT_LE(at_stop, 2u) << agent->Err();
    flushed = at_stop == 2;
    EXPECT_EQ(agent->Err().find("error sending event to API"), std::string::npos) << agent->Err();
    EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos)
        << agent->Err();
  }
  EXPECT_TRUE(flushed) << "the report pending at the stop never reached the service";
}

TEST_F(AgentE2E, WithoutRemoteConfigurationOneFailedConnectionRoundEndsWithTwo) {
  auto agent = Start({"-fetch-config=false", "-binding=127.0.0.1:9"});
  EXPECT_EQ(agent->Wait(60s), 2) << agent->Err();
  for (const auto& r : Requests(dir_.File("requests.jsonl"))) EXPECT_NE(r["path"], kConfigPath);
}

// Names of the points that reached the aggregator so far.
std::set<std::string> PointNames(testing::AggregatorListener& aggr) {
  std::set<std::string> names;
  for (const auto& r : aggr.Records()) {
    for (const auto& p : r.value("points", nlohmann::json::array())) names.insert(p["name"].get<std::string>());
  }
  return names;
}

bool HasNameWith(const std::set<std::string>& names, const std::string& prefix, const std::string& suffix) {
  for (const std::string& n : names) {
    if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// The running agent reports its own API traffic and dropped ticks, and with "profiling" set it
// uploads a CPU profile once per interval, also before any database is reachable.
TEST_F(AgentE2E, ReportsItsOwnTrafficAndDroppedTicksAndUploadsCpuProfiles) {
  testing::AggregatorListener aggr;
  std::filesystem::create_directories(dir_.File("log"));
  auto agent = Start({"-aggr-uri=" + aggr.address(), "-enable-cloudwatch=false", "-profiling=cpu/1s",
                      "-binding=127.0.0.1:1"});
  ASSERT_TRUE(agent->WaitForErr("Using aggregator URI " + aggr.address())) << agent->Err();

  std::set<std::string> names;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && !agent->Exited()) {
    names = PointNames(aggr);
    if (HasNameWith(names, "agents.", ".api.total.req_count") && names.count("agents.all.api.total.req_count") &&
        HasNameWith(names, "agents.", ".dropped_ticks")) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(HasNameWith(names, "agents.", ".api.total.req_count")) << ::testing::PrintToString(names);
  EXPECT_TRUE(HasNameWith(names, "agents.", ".api.total.bytes_sent")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("agents.all.api.total.req_count")) << ::testing::PrintToString(names);
  EXPECT_TRUE(HasNameWith(names, "agents.", ".dropped_ticks")) << ::testing::PrintToString(names);

  EXPECT_TRUE(WaitForRequest(*agent, [](const nlohmann::json& r) {
    return r["method"] == "POST" && r["path"] == "/api/v2/hosts/42/agents/bp-docdb-metrics/profiles/cpu";
  })) << agent->Err();

  EXPECT_TRUE(agent->WaitForErr("sent cpu profile")) << agent->Err();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
  // The profiler's own line at each stop (also the one at the exit) stays off standard error.
  EXPECT_EQ(agent->Err().find("PROFILE:"), std::string::npos) << agent->Err();
}

// Once connected, the agent measures the collections one "collStats" a second and reports their
// sizes and the database totals to the aggregator. The listings' tickers run every second here
// instead of every 5 s, so the three ticks before the first report do not take a quarter minute.
TEST_F(AgentE2E, ReportsCollectionAndDatabaseSizesOnceConnected) {
  auto stats = [](double count, double size) {
    return nlohmann::json{{"count", count},  {"size", size},   {"avgObjSize", size / count},
                          {"storageSize", 4096}, {"nindexes", 1}, {"totalIndexSize", 4096}};
  };
  auto db = StartDatabase({{"sizes", {{"databases", {{"shop", {{"collections", {{"orders", stats(10, 1000)},
                                                                               {"items", stats(20, 4000)}}}}}}}}}});
  testing::AggregatorListener aggr;
  std::filesystem::create_directories(dir_.File("log"));
  auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text(),
                      "-aggr-uri=" + aggr.address(), "-enable-cloudwatch=false"},
                     {"__BP_SIZE_TICKER_PERIOD=1s"});
  std::set<std::string> names;
  auto until = std::chrono::steady_clock::now() + 40s;
  auto has = [&](const std::string& part) {
    for (const std::string& n : names) {
      if (n.find(part) != std::string::npos) return true;
    }
    return false;
  };
  while (std::chrono::steady_clock::now() < until && !agent->Exited()) {
    names = PointNames(aggr);
    if (has("orders.row_count") && has("items.row_count") && has("shop.row_count")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(has("orders.row_count")) << ::testing::PrintToString(names) << agent->Err();
  EXPECT_TRUE(has("items.row_count")) << ::testing::PrintToString(names);
  EXPECT_TRUE(has("shop.row_count")) << ::testing::PrintToString(names);
  EXPECT_FALSE(db->CommandsNamed("collStats").empty());

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

// With "enable-cloudwatch" true, the connected agent starts the cloud metrics and says clearly
// when its endpoint is no DocumentDB endpoint it can find in AWS.
TEST_F(AgentE2E, StartsTheCloudMetricsOnceConnected) {
  auto db = StartDatabase();
  std::filesystem::create_directories(dir_.File("log"));
  auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text(),
                      "-enable-cloudwatch=true", "-enable-tablesize=false"});
  EXPECT_TRUE(agent->WaitForErr("CloudWatch enabled but failed to initialize: ")) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// An option value quoted in a start-up line or error never shows a password it holds.
TEST_F(AgentE2E, StartupLinesQuotingAnOptionValueMaskItsPassword) {
  const struct {
    std::string option;
    std::string message;
    int status;  // 0: the agent runs on until it is stopped
  } cases[] = {
      {"-log-type=http://u:pw-in-clear@h/x", "illegal value for --log-type:", 1},
      {"-tags-sync-mode=http://u:pw-in-clear@h/x", "Illegal value for --tags-sync-mode: ", 1},
      {"-host-tags=env:prod,http://u:pw-in-clear@h/x", "Host tagged as: [env:prod http://u:xxxxx@h/x]", 0},
  };
  for (const auto& c : cases) {
    auto agent = Start({c.option, "-binding=127.0.0.1:1"}, {}, "masked");
    ASSERT_TRUE(agent->WaitForErr(c.message)) << agent->Err();
    if (c.status == 0) agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(20s), c.status) << c.option;
    const std::string err = agent->Err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("pw-in-clear"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace bp::e2e
