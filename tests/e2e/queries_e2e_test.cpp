// The query pipeline of the running agent seen from outside: the current-operations survey's
// gauges at the aggregator, its digests and long-running events at the service, and query
// samples written by a capture agent (the Go gob peer) over the local link, explained on the
// fake DocumentDB or sent as they came.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/ident.h"
#include "e2e/agent_fixture.h"
#include "peers/aggregator_listener.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"
#include "queries/link/agent_link.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;

// The Go gob peer as a capture agent. With `hold` its connection stays open until Finish.
class GobWriter {
 public:
  GobWriter(const std::vector<std::string>& args, bool hold) {
    std::vector<std::string> argv_s{BP_GOB_WRITER};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    if (hold) argv_s.push_back("-hold");
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Close-on-exec, so no other child started meanwhile (the agent, a second writer) holds
    // the write end: closing it here must be the writer's end of input.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    char* env[] = {nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    stdin_ = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start the gob writer");
  }
  GobWriter(const GobWriter&) = delete;
  GobWriter& operator=(const GobWriter&) = delete;
  ~GobWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Finish();
    }
  }
  // Closes its standard input and reaps it: its exit code (-1 when killed, or when it has not
  // ended within 30 s, for instance stuck writing to a link that stopped reading).
  int Finish() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t got = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s; got == 0 && std::chrono::steady_clock::now() < until;) {
      got = ::waitpid(pid_, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(10ms);
    }
    if (got == 0) {  // still running at the limit
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    const bool exited = got == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

constexpr uint64_t kFirstExplainable = 0x5eed000000000001;

class QueriesE2E : public AgentFixture {
 protected:
  void SetUp() override {
#ifndef BP_GOB_WRITER
    GTEST_SKIP() << "the Go gob peer is not built (no Go toolchain)";
#endif
    StartRecordingService(J::array({EmptyConfigRule(),
                                    // The same peer stands in for the security gateway.
                                    {{"path", "/v1/queries/samples"},
                                     {"method", "POST"},
                                     {"body", R"({"hashes":["h1"],"queued":1})"}}}));
  }

  // A connected agent for host 42 against `db`; every address on loopback, every file here.
  std::unique_ptr<AgentProcess> Start(testing::FakeDocDb& db, std::vector<std::string> extra = {}) {
    std::ofstream(dir_.File("creds.json"))
        << J{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
    extra.insert(extra.begin(), {"-enable-cloudwatch=false", "-enable-tablesize=false",
                                 "-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db.port_text()});
    return std::make_unique<AgentProcess>(Args(std::move(extra)), std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC0"},
                                          dir_.File("agent"));
  }

  // The capture agent's address: "@" and the link's socket name (Go's spelling of an abstract
  // address).
  std::string LinkAddress() const {
    Result<std::string> name =
        link::PipeName(link::CaptureAgentSocketPath(dir_.File("run"), "bp-docdb-metrics", 42));
    EXPECT_TRUE(name.ok());
    return "@" + (name.ok() ? *name : std::string());
  }

  // Writes `count` explainable samples once the link listens (it starts before the database
  // connection, so the first dials may come too early).
  void WriteSamples(AgentProcess& agent, int count) {
    Write(agent, {"-mode", "explainable", "-count", std::to_string(count)});
  }

  // Writes the records of the gob writer's `args` once the link listens.
  void Write(AgentProcess& agent, std::vector<std::string> args) {
    args.insert(args.end(), {"-connect", LinkAddress()});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
      GobWriter w(args, false);
      if (w.Finish() == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the link never took the samples\n" << agent.Err();
  }

  // The records of every request whose method and path match, flattened.
  std::vector<J> Records(const std::string& method, const std::string& path) {
    std::vector<J> out;
    for (const J& r : Requests(dir_.File("requests.jsonl"))) {
      if (r["method"] != method || r["path"] != path) continue;
      J body = BodyOf(r);
      if (body.is_array()) {
        for (J& e : body) out.push_back(std::move(e));
      } else {
        out.push_back(std::move(body));
      }
    }
    return out;
  }

  template <typename Done>
  bool WaitUntil(AgentProcess& agent, Done done, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool ended = agent.Exited();
      if (done()) return true;
      if (ended) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

J Ordered(std::initializer_list<std::pair<std::string, J>> fields) {
  J pairs = J::array();
  for (const auto& [k, v] : fields) pairs.push_back(J::array({k, v}));
  return J{{"$ordered", pairs}};
}

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

J DbScenario() { return J{{"users", {{"mon", testing::MonitorUser("pw-1")}}}}; }

// The C library's extra heaps (one per thread that allocates, unless limited) are anonymous
// mappings reserved on a 64 MiB boundary; nothing else the agent maps is aligned so.
[[maybe_unused]] int ExtraHeapArenas(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    const uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    if (inode == "0" && path.empty() && perms == "rw-p" && start % (64ull << 20) == 0) ++n;
  }
  return n;
}

TEST_F(QueriesE2E, SurveyGaugesReachTheAggregatorEachSecondDigestsGoOnceAndALongOperationRaisesOneEvent) {
  J scenario = DbScenario();
  // A find running for 3 s (over the 1 s threshold) and a short count, on every tick.
  scenario["currentop"] = {
      {"find",
       J::array({{{"active", true}, {"connectionId", 7}, {"secs_running", 3}, {"microsecs_running", 3000000},
                  {"op", "query"}, {"ns", "shop.orders"}, {"client", "10.9.9.9:1"},
                  {"command", Ordered({{"find", "orders"}, {"filter", {{"status", "A"}}}, {"$db", "shop"}})}},
                 {{"active", true}, {"connectionId", 8}, {"secs_running", 0}, {"microsecs_running", 2000},
                  {"op", "command"}, {"ns", "shop.users"}, {"client", "10.9.9.8:2"},
                  {"command", Ordered({{"count", "users"}, {"query", {{"age", 5}}}, {"$db", "shop"}})}}})}};
  testing::FakeDocDb db(scenario);
  testing::AggregatorListener aggr;
  auto agent = Start(db, {"-aggr-uri=" + aggr.address(), "-long-running-event-threshold=1s"});

  // The gauges come every second, each sample seeing both operations.
  std::set<int64_t> seconds;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    for (const J& r : aggr.Records()) {
      for (const J& p : r.value("points", J::array())) {
        if (p["name"] == "mongo.processlist.total_inprog") {
          EXPECT_EQ(p["value"], 2) << p.dump();
          seconds.insert(r["ts"].get<int64_t>());
        }
      }
    }
    return seconds.size() >= 4;
  })) << agent->Err();
  std::vector<int64_t> v(seconds.begin(), seconds.end());
  int gaps = 0;
  for (size_t i = 1; i < v.size(); ++i) gaps += v[i] - v[i - 1] > 1;
  EXPECT_LE(gaps, 1) << ::testing::PrintToString(v);

  // Both digests reach PUT "/queries", each once although every tick sees them again.
  ASSERT_TRUE(WaitUntil(*agent, [&] { return Records("PUT", "/api/v2/queries").size() >= 2; })) << agent->Err();
  std::map<std::string, std::string> digests;  // id -> digest text
  for (const J& q : Records("PUT", "/api/v2/queries")) {
    EXPECT_TRUE(digests.emplace(q["id"].get<std::string>(), q["digest"].get<std::string>()).second)
        << "sent twice: " << q.dump();
  }
  ASSERT_EQ(digests.size(), 2u) << ::testing::PrintToString(digests);
  const std::string find_id = std::to_string(IDFromString("orders.find(filter:{status:?})"));
  ASSERT_TRUE(digests.count(find_id)) << ::testing::PrintToString(digests);
  for (const auto& [id, text] : digests) EXPECT_EQ(id, std::to_string(IDFromString(text))) << text;

  // One "Long Running Query" event for the long find while it goes on running.
  auto long_running = [&] {
    std::vector<J> out;
    for (const J& e : Records("POST", "/api/v2/events")) {
      if (e["type"] == "Long Running Query") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !long_running().empty(); })) << agent->Err();
  const size_t surveys = db.CommandsNamed("currentOp").size();
  ASSERT_TRUE(WaitUntil(*agent, [&] { return db.CommandsNamed("currentOp").size() >= surveys + 2 * 23; }));
  std::vector<J> events = long_running();
  ASSERT_EQ(events.size(), 1u) << J(events).dump();
  EXPECT_EQ(events[0]["host"], 42);
  EXPECT_NE(events[0]["message"].get<std::string>().find("on namespace 'shop.orders' has been running for 3 seconds"),
            std::string::npos)
      << events[0].dump();
  // A score of tasks has allocated by now; all of them share the main heap (a sanitizer build
  // has an allocator of its own, which maps its regions on such boundaries).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(ExtraHeapArenas(agent->pid()), 0);
#endif

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

// The server refuses "currentOp" part-way through the first tick: the survey ends, and what the
// replies before the refusal held (a find running for 30 s) gives neither a digest nor an event.
TEST_F(QueriesE2E, ASurveyRefusedPartWayThroughItsTickSendsNothingOfThatTick) {
  J scenario = DbScenario();
  scenario["currentop"] = {
      {"command",
       J::array({{{"active", true}, {"connectionId", 7}, {"secs_running", 30}, {"microsecs_running", 30000000},
                  {"op", "query"}, {"ns", "shop.orders"}, {"client", "10.9.9.9:1"},
                  {"command", Ordered({{"find", "orders"}, {"filter", {{"status", "A"}}}, {"$db", "shop"}})}}})},
      {"insertOne", {{"$error", {{"code", 59}, {"codeName", "CommandNotFound"}, {"errmsg", "no such command"}}}}}};
  testing::FakeDocDb db(scenario);
  auto agent = Start(db, {"-long-running-event-threshold=2s"});
  ASSERT_TRUE(agent->WaitForErr("getProcesslist: currentOp unsupported; exiting : ")) << agent->Err();
  EXPECT_EQ(db.CommandsNamed("currentOp").size(), 4u);
  // Ticks go on: an event would have been posted at once and a digest on the digest sender's
  // next tick.
  const size_t statuses = db.CommandsNamed("serverStatus").size();
  ASSERT_TRUE(WaitUntil(*agent, [&] { return db.CommandsNamed("serverStatus").size() >= statuses + 3; }))
      << agent->Err();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Err();
  EXPECT_TRUE(Records("PUT", "/api/v2/queries").empty()) << J(Records("PUT", "/api/v2/queries")).dump();
  for (const J& e : Records("POST", "/api/v2/events")) EXPECT_NE(e["type"], "Long Running Query") << e.dump();
  EXPECT_EQ(db.CommandsNamed("currentOp").size(), 4u);
}

// Any client of the database chooses its command's keys and a saslStart's mechanism: seen by the
// survey, neither forges a log line, and a huge name is logged cut.
TEST_F(QueriesE2E, OtherSessionsCommandTextsCannotForgeOrFloodTheLog) {
  const std::string forged = "\n1999/12/31 00:00:00 [ERROR] pid[1] forged";
  const std::string huge(200 * 1024, 'q');
  auto op = [](int id, J command) {
    return J{{"active", true}, {"connectionId", id}, {"secs_running", 0}, {"microsecs_running", 10},
             {"op", "command"}, {"ns", "shop.$cmd"}, {"client", "10.9.9.9:1"}, {"command", std::move(command)}};
  };
  J scenario = DbScenario();
  scenario["currentop"] = {
      {"find", J::array({op(7, Ordered({{"evil" + forged, 1}, {"$db", "shop"}})),
                            op(8, Ordered({{"saslStart", 1}, {"mechanism", "GSSAPI" + forged}, {"payload", "x"}})),
                            op(9, Ordered({{"z" + huge, 1}, {"$db", "shop"}}))})}};
  testing::FakeDocDb db(scenario);
  auto agent = Start(db);
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    const std::string err = agent->Err();
    return err.find("Unknown method z") != std::string::npos && err.find("Unknown method evil") != std::string::npos &&
           err.find("err=unsupported mechanism GSSAPI") != std::string::npos;
  })) << agent->Err().substr(0, 4000);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string err = agent->Err();
  EXPECT_EQ(err.find("\n1999/12/31"), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find("Unknown method evil\\n1999/12/31 00:00:00 [error] pid[1] forged\n"), std::string::npos)
      << err.substr(0, 4000);
  EXPECT_NE(err.find("err=unsupported mechanism GSSAPI\\n1999/12/31 00:00:00 [ERROR] pid[1] forged\n"),
            std::string::npos)
      << err.substr(0, 4000);
  EXPECT_NE(err.find("Unknown method z" + std::string(255, 'q') + "...(204801 bytes)\n"), std::string::npos);
  EXPECT_LT(err.size(), 64u * 1024) << "a name was logged whole";
}

// Replies nested far deeper than any server sends (10,000 levels, 80 KB) are bad replies: the
// survey goes on with the others each tick, the explained sample leaves without a plan, and the
// agent runs on.
TEST_F(QueriesE2E, DeeplyNestedRepliesAreBadRepliesThatCostOnlyThemselves) {
  J scenario = DbScenario();
  auto op = [](int connection, J command) {
    return J{{"active", true}, {"connectionId", connection}, {"secs_running", 0}, {"microsecs_running", 10},
             {"op", "query"}, {"ns", "shop.orders"}, {"client", "10.9.9.9:1"}, {"command", std::move(command)}};
  };
  scenario["currentop"] = {
      {"find", J::array({op(7, {{"$nested", {{"levels", 10000}}}})})},
      {"aggregate", J::array({op(8, {{"$nested", {{"levels", 10000}, {"arrays", true}}}})})},
      {"count", J::array({op(9, Ordered({{"count", "orders"}, {"query", {{"a", 1}}}}))})}};
  scenario["explain"] = {{"plans", {{"orders", {{"queryPlanner", {{"$nested", {{"levels", 10000}}}}}}}}}};
  testing::FakeDocDb db(scenario);
  testing::AggregatorListener aggr;
  auto agent = Start(db, {"-aggr-uri=" + aggr.address(), "-enable-explains=true"});

  // Each tick counts the one operation of the sound reply.
  int ticks = 0;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    ticks = 0;
    for (const J& r : aggr.Records()) {
      for (const J& p : r.value("points", J::array())) {
        if (p["name"] == "mongo.processlist.total_inprog") {
          EXPECT_EQ(p["value"], 1) << p.dump();
          ++ticks;
        }
      }
    }
    return ticks >= 3;
  })) << agent->Err();
  EXPECT_NE(agent->Err().find("invalid BSON document: nested deeper than 512 levels"), std::string::npos)
      << agent->Err();

  WriteSamples(*agent, 1);
  std::vector<J> sent;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return !sent.empty();
  })) << agent->Err();
  ASSERT_EQ(db.CommandsNamed("explain").size(), 1u);
  EXPECT_FALSE(sent[0].contains("plan")) << sent[0].dump();

  EXPECT_FALSE(agent->Exited()) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

// With explains on, a sample is explained on the database and leaves with its plan; with them
// off, it leaves as it came and the database is never asked.
class SampleE2E : public QueriesE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SampleE2E, ASampleFromTheCaptureAgentReachesTheServiceExplainedOnlyWhileExplainsAreOn) {
  const bool explains = GetParam();
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {std::string("-enable-explains=") + (explains ? "true" : "false")});
  WriteSamples(*agent, 1);

  std::vector<J> sent;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return !sent.empty();
  })) << agent->Err();
  ASSERT_EQ(sent.size(), 1u) << J(sent).dump();
  const J& s = sent[0];
  EXPECT_EQ(s["query"], std::to_string(kFirstExplainable)) << s.dump();
  EXPECT_EQ(s["db"], "shop");
  EXPECT_EQ(s["host"], 42);
  const std::vector<J> explained = db.CommandsNamed("explain");
  if (explains) {
    ASSERT_EQ(explained.size(), 1u) << agent->Err();
    // The plan is a text holding the plan's JSON: this database scans the collection.
    ASSERT_TRUE(s.contains("plan") && s["plan"].is_string()) << s.dump();
    J plan = J::parse(s["plan"].get<std::string>());
    EXPECT_NE(plan.dump().find("COLLSCAN"), std::string::npos) << plan.dump();
    EXPECT_NE(agent->Err().find("Enable Explains"), std::string::npos);
  } else {
    EXPECT_TRUE(explained.empty()) << J(explained).dump();
    EXPECT_FALSE(s.contains("plan")) << s.dump();
    EXPECT_EQ(agent->Err().find("Enable Explains"), std::string::npos);
  }

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
}

// Samples the capture agent streamed until the stop all reach the service: the upload in flight
// when the stop comes is cancelled (the service got it), and the samples that came meanwhile go
// with the last upload, made while the stop drains the pipeline.
TEST_P(SampleE2E, SamplesStreamedUntilTheStopAllReachTheService) {
  const bool explains = GetParam();
  // The first upload's reply takes 10 s: the samples written meanwhile are still queued at the
  // stop, and that upload is still in flight.
  StartRecordingService(J::array({EmptyConfigRule(),
                                  {{"path", "/api/v2/queries/samples"}, {"times", 1}, {"delay_ms", 10000}}}));
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {std::string("-enable-explains=") + (explains ? "true" : "false")});
  auto reads_ended = [&] {
    const std::string err = agent->Err();
    size_t n = 0;
    for (size_t at = err.find("error reading sample:"); at != std::string::npos; at = err.find("error reading sample:", at + 1)) ++n;
    return n;
  };
  WriteSamples(*agent, 1);
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !Records("POST", "/api/v2/queries/samples").empty(); })) << agent->Err();
  const size_t before = reads_ended();
  constexpr int kLater = 100;
  GobWriter w({"-mode", "explainable", "-count", std::to_string(kLater), "-connect", LinkAddress()}, false);
  ASSERT_EQ(w.Finish(), 0);
  // The agent has read the whole stream: every sample is in its pipeline now.
  ASSERT_TRUE(WaitUntil(*agent, [&] { return reads_ended() > before; })) << agent->Err();

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Err();
  const std::string err = agent->Err();
  EXPECT_NE(err.find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << err;
  EXPECT_EQ(Records("POST", "/api/v2/queries/samples").size(), size_t{1 + kLater}) << err;
  // Only the upload in flight was cancelled.
  EXPECT_NE(err.find("error sending 1 samples to API: "), std::string::npos) << err;
  EXPECT_EQ(err.find("error sending " + std::to_string(kLater)), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Explains, SampleE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// The agent keeps at most 1 MiB of a sample's command and 4 KiB of its collection name. A sample
// over either bound leaves unexplained with an explain error that says which, and its query is
// not blacklisted for it: the next, ordinary sample of that query is explained.
TEST_F(QueriesE2E, ASampleTheAgentCutSaysSoAndItsQueryIsStillExplained) {
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {"-enable-explains=true"});
  struct Case {
    const char* mode;
    uint64_t query;
    const char* why;
  };
  const Case cases[] = {
      {"huge-command", 6001, "sample cut by the agent: its command of 1328948 bytes is over the 1 MiB bound"},
      {"long-collection", 6002, "sample cut by the agent: its collection name of 5000 bytes is over the 4 KiB bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = std::to_string(c.query);
    std::vector<J> sent;
    auto sent_at_least = [&](size_t n) {
      return WaitUntil(*agent, [&] {
        sent = Records("POST", "/api/v2/queries/samples");
        return sent.size() >= n;
      });
    };
    const size_t before = Records("POST", "/api/v2/queries/samples").size();
    Write(*agent, {"-mode", c.mode, "-query", id});
    // The ordinary sample comes once the first one has been dealt with.
    ASSERT_TRUE(sent_at_least(before + 1)) << agent->Err();
    Write(*agent, {"-mode", "explainable", "-count", "1", "-query", id});
    ASSERT_TRUE(sent_at_least(before + 2)) << agent->Err();
    ASSERT_EQ(sent.size(), before + 2);

    const J& cut = sent[before];
    EXPECT_EQ(cut["query"], id);
    EXPECT_FALSE(cut.contains("plan")) << cut.dump();
    EXPECT_EQ(cut.value("explainError", J()), (J{{"code", 0}, {"codeStr", "SampleCut"}, {"message", c.why}}))
        << cut.dump();
    const J& next = sent[before + 1];
    EXPECT_EQ(next["query"], id);
    EXPECT_TRUE(next.contains("plan") && next["plan"].is_string()) << next.dump() << "\n" << agent->Err();
    EXPECT_FALSE(next.contains("explainError")) << next.dump();
  }
  // Only the ordinary samples reached the database.
  EXPECT_EQ(db.CommandsNamed("explain").size(), 2u);
  const std::string err = agent->Err();
  EXPECT_EQ(err.find("errBlacklisted"), std::string::npos) << err;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// The gateway exists only while sampling and sample text are both on: it then keeps the text,
// and the service gets the gateway's ID in its place; with text disabled it is never called.
TEST_F(QueriesE2E, SampleTextsGoToTheSecurityGatewayOnlyWhileTextIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool gateway;
  };
  const std::string gw = "-security-gateway=http://127.0.0.1:" + std::to_string(service_->port());
  for (const Case& c : {Case{"text on", {gw}, true}, Case{"text off", {gw, "-disable-sampling-text"}, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.File("requests.jsonl"));
    testing::FakeDocDb db(DbScenario());
    std::vector<std::string> args = c.args;
    args.push_back("-enable-explains=false");
    auto agent = Start(db, args);
    WriteSamples(*agent, 1);
    std::vector<J> sent;
    ASSERT_TRUE(WaitUntil(*agent, [&] {
      sent = Records("POST", "/api/v2/queries/samples");
      return !sent.empty();
    })) << agent->Err();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<J> stored = Records("POST", "/v1/queries/samples");
    const std::string text = R"({"find":"orders","filter":{"status":"s0"}})";
    if (c.gateway) {
      ASSERT_EQ(stored.size(), 1u) << agent->Err();
      EXPECT_EQ(stored[0]["text"], text) << stored[0].dump();
      EXPECT_EQ(sent[0]["text"], Base64("BPSG:h1")) << sent[0].dump();
    } else {
      EXPECT_TRUE(stored.empty()) << J(stored).dump();
      EXPECT_EQ(sent[0].value("textEmptyReason", ""), "text-disabled") << sent[0].dump();
      EXPECT_EQ(sent[0]["text"].dump().find("find"), std::string::npos) << sent[0].dump();
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
}

// Samples of 8 MiB texts from the capture agent are cut to the longest text the options allow
// before they are queued, and marked truncated, so they are not explained either.
TEST_F(QueriesE2E, BigSampleTextsAreCutToTheLongestTextTheOptionsAllow) {
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {"-enable-explains=true", "-max-sample-length=1000", "-max-important-sample-length=20000"});
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !db.CommandsNamed("serverStatus").empty(); })) << agent->Err();
  GobWriter writer({"-mode", "big", "-count", "6", "-size", std::to_string(8 << 20), "-connect", LinkAddress()}, false);
  EXPECT_EQ(writer.Finish(), 0);
  std::vector<J> sent;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return sent.size() >= 6;
  })) << agent->Err();
  ASSERT_EQ(sent.size(), 6u);
  const std::string head = R"({"find":"orders","filter":{"status":"s0"},"pad":"xxx)";
  for (const J& s : sent) {
    ASSERT_TRUE(s["text"].is_string()) << s.dump().substr(0, 300);
    EXPECT_EQ(s["text"].get<std::string>().size(), 4 * ((20000 + 2) / 3)) << "Base64 of 20,000 bytes";
    EXPECT_EQ(s.value("truncated", false), true) << s.dump().substr(0, 300);
    EXPECT_FALSE(s.contains("plan"));
  }
  EXPECT_EQ(sent[0]["text"].get<std::string>().substr(0, 64), Base64(head).substr(0, 64));
  EXPECT_TRUE(db.CommandsNamed("explain").empty());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// A database that answers explain with a plan of 13 MB (a server's reply stays below 16 MiB and
// 16 KiB): the sample carries only the plan's summary and a warning with the plan's full size,
// compact, within the plan limit, and the agent goes on explaining the next samples.
TEST_F(QueriesE2E, AHugePlanLeavesAsItsSummaryWithAWarning) {
  J scenario = DbScenario();
  scenario["explain"] = {
      {"plans",
       {{"orders",
         {{"queryPlanner",
           {{"plannerVersion", 1},
            {"namespace", "shop.orders"},
            {"parsedQuery", {{"status", {{"$eq", "s0"}}}}},
            {"winningPlan", {{"stage", "COLLSCAN"}, {"filter", std::string(13000000, 'f')}}}}}}}}}};
  testing::FakeDocDb db(scenario);
  auto agent = Start(db, {"-enable-explains=true"});
  WriteSamples(*agent, 1);
  std::vector<J> sent;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return !sent.empty();
  })) << agent->Err();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]["plan"].is_string()) << sent[0].dump().substr(0, 300);
  const std::string plan_text = sent[0]["plan"].get<std::string>();
  EXPECT_LE(plan_text.size(), size_t{256} << 10);
  EXPECT_EQ(plan_text.find('\n'), std::string::npos);
  J plan = J::parse(plan_text);
  EXPECT_FALSE(plan.contains("Explain")) << plan.dump();
  EXPECT_EQ(plan["ExplainType"], "mongo/json/1");
  EXPECT_EQ(plan["Internal"]["suggestedIndex"], J::array({"status"})) << plan.dump();
  ASSERT_EQ(plan["ExplainWarnings"].size(), 1u) << plan.dump();
  EXPECT_EQ(plan["ExplainWarnings"][0]["message"],
            "plan of 13000372 bytes is over the limit of 262144 bytes: only its summary is kept");

  WriteSamples(*agent, 2);
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return sent.size() >= 3;
  })) << agent->Err();
  for (const J& s : sent) EXPECT_EQ(J::parse(s["plan"].get<std::string>())["ExplainWarnings"].size(), 1u);
  EXPECT_EQ(db.CommandsNamed("explain").size(), 3u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// Many samples of the longest texts in one pass go in several requests, none of whose bodies
// passes the 4 MiB limit, and none is lost.
TEST_F(QueriesE2E, APassOfManyLongSamplesIsSentInBodiesWithinTheLimit) {
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {"-enable-explains=false", "-max-sample-length=63488", "-max-important-sample-length=63488"});
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !db.CommandsNamed("serverStatus").empty(); })) << agent->Err();
  GobWriter writer({"-mode", "big", "-count", "150", "-size", "63000", "-connect", LinkAddress()}, false);
  EXPECT_EQ(writer.Finish(), 0);
  std::vector<J> sent;
  ASSERT_TRUE(WaitUntil(*agent, [&] {
    sent = Records("POST", "/api/v2/queries/samples");
    return sent.size() >= 150;
  })) << agent->Err();
  EXPECT_EQ(sent.size(), 150u);
  size_t requests = 0;
  for (const J& r : Requests(dir_.File("requests.jsonl"))) {
    if (r["path"] != "/api/v2/queries/samples") continue;
    ++requests;
    const std::string body = r.value("body_gunzipped", r.value("body", std::string()));
    EXPECT_LE(body.size(), size_t{4} << 20);
  }
  EXPECT_GE(requests, 3u) << "150 texts of 84,000 Base64 bytes take more than 12 MB";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// The start-up refuses sizes the digest queue and the explainer's sketches cannot have, and
// bad digest expressions, before anything runs.
TEST_F(QueriesE2E, BadQueryOptionsEndTheStartupWithTheirMessage) {
  testing::FakeDocDb db(DbScenario());
  struct Case {
    std::string arg, text;
  };
  for (const Case& c : {Case{"-max-query-slots=0", "invalid max-query-slots 0: the known-digest set supports 1 to 1000000 slots"},
                        Case{"-max-query-slots=1000001", "invalid max-query-slots 1000001: "},
                        Case{"-max-query-slots=4294967295", "invalid max-query-slots 4294967295: "},
                        Case{"-max-sample-slots=-1", "invalid max-sample-slots -1: "},
                        Case{"-max-sample-slots=2000000", "invalid max-sample-slots 2000000: "},
                        Case{"-strip-columns-regexp=(", "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: "},
                        Case{"-digest-protect-regexp=[", "Invalid digest-protect-regexp regexp \"[\" : "},
                        Case{"-query-whitelist-pattern=(", "Invalid whitelist pattern: error parsing regexp: "}}) {
    SCOPED_TRACE(c.arg);
    auto agent = Start(db, {c.arg});
    EXPECT_EQ(agent->Wait(20s), 1) << agent->Err();
    EXPECT_NE(agent->Err().find("[FATAL]"), std::string::npos) << agent->Err();
    EXPECT_NE(agent->Err().find(c.text), std::string::npos) << agent->Err();
    // It ended before the connection and the link.
    EXPECT_TRUE(db.CommandsNamed("serverStatus").empty());
  }
}

// A stop under a flood of samples with slow explains: the samples still waiting for the explainer
// pass on unexplained once the stop has begun, so the stop does not wait out its limit at the
// sample handler and the last upload has them all.
TEST_F(QueriesE2E, TheStopPassesTheSamplesWaitingForExplainsOnUnexplained) {
  J scenario = DbScenario();
  // Each explain takes 1.5 s (and fails, so no query is blacklisted).
  scenario["explain"] = {{"plans", {{"orders", {{"$sleep", 1.5}, {"$error", {{"code", 2}, {"codeName", "BadValue"}, {"errmsg", "slow"}}}}}}}};
  testing::FakeDocDb db(scenario);
  auto agent = Start(db, {"-enable-explains=true"});
  constexpr int kSamples = 100;
  WriteSamples(*agent, kSamples);
  ASSERT_TRUE(WaitUntil(*agent, [&] { return agent->Err().find("error reading sample:") != std::string::npos; }))
      << agent->Err();
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !db.CommandsNamed("explain").empty(); })) << agent->Err();

  // Explaining the queued ones one by one would take the stop past its limit.
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Err();
  const std::string err = agent->Err();
  EXPECT_NE(err.find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << err;
  EXPECT_EQ(Records("POST", "/api/v2/queries/samples").size(), size_t{kSamples}) << err;
}

TEST_F(QueriesE2E, TheStopEndsTheLinkWhileTheCaptureAgentHoldsItsConnectionWithSamplesInFlight) {
  testing::FakeDocDb db(DbScenario());
  auto agent = Start(db, {"-enable-explains=true"});
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !db.CommandsNamed("serverStatus").empty(); })) << agent->Err();
  // The link listens before the connection: by now it takes the capture agent.
  GobWriter writer({"-mode", "explainable", "-count", "200", "-connect", LinkAddress()}, true);
  // Explains are running: samples are in the queues and none has been sent yet.
  ASSERT_TRUE(WaitUntil(*agent, [&] { return !db.CommandsNamed("explain").empty(); })) << agent->Err();

  auto t0 = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  std::optional<int> code = agent->Wait(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code.has_value()) << agent->Err();
  EXPECT_EQ(*code, 0) << agent->Err();
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
  // The link itself closed the held connection, which ended its reader, before the exit line
  // (not the process exit closing it).
  const std::string err = agent->Err();
  const size_t reader_end = err.find("error reading sample: use of closed network connection\n");
  ASSERT_NE(reader_end, std::string::npos) << err;
  EXPECT_LT(reader_end, err.find("exiting on terminated")) << err;
  EXPECT_EQ(writer.Finish(), 0);
}

}  // namespace
}  // namespace bp::e2e
