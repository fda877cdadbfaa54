// The running agent's own process-wide services and its stop, seen from outside: the driver's
// lines in the agent's log format, the uptime counter's task, and a stop that a service request
// in flight cannot hold up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/agent_fixture.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCheckinPath = "/api/v2/hosts/42/agents/bp-docdb-metrics/checkin";

// The thread names of a running process.
std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = ReadWhole(entry.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// Lines that the driver's own handler writes: "2026/12/21 23:21:15.0001: [27638]:  WARNING: ...".
std::vector<std::string> ForeignDriverLines(const std::string& err) {
  static const re2::RE2 kDriverLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{4}: \[ *\d+\]:)");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (re2::RE2::PartialMatch(line, kDriverLine)) out.push_back(line);
  }
  return out;
}

// A server with sessions (so a client that goes ends them) that refuses "endSessions".
nlohmann::json RefusedEndSessions() {
  return {{"hello", {{"logicalSessionTimeoutMinutes", 30}}},
          {"replies",
           {{"endSessions", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "endSessions refused"}}}}}}}};
}

class StopE2E : public AgentFixture {
 protected:
  // The recording service answers from `rules` first, then with the agent's empty config.
  void StartService(nlohmann::json rules = nlohmann::json::array()) {
    rules.push_back(EmptyConfigRule());
    StartRecordingService(rules);
  }

  std::unique_ptr<AgentProcess> Start(const testing::FakeDocDb& db, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(),
                 {"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db.port_text()});
    return std::make_unique<AgentProcess>(Args(std::move(extra)), Env(), dir_.File("agent"));
  }

  // Recorded requests to `path` whose (unpacked) body holds `text`.
  size_t RequestsTo(const std::string& path, const std::string& text = "") {
    size_t n = 0;
    for (const auto& r : Requests(dir_.File("requests.jsonl"))) {
      const std::string body = r.value("body_gunzipped", r.value("body", std::string()));
      if (r["path"] == path && body.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  static bool WaitFor(AgentProcess& agent, const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
};

// The driver warns when the server refuses "endSessions" (sent as each dial's probing client
// goes); that warning must come through the agent's logger, never in the driver's own format,
// and the process-wide uptime task must be running beside the agent's tasks.
TEST_F(StopE2E, DriverLinesGoThroughTheAgentsLogAndTheUptimeCounterRuns) {
  StartService();
  auto db = StartDatabase(RefusedEndSessions());
  auto agent = Start(*db);
  ASSERT_TRUE(WaitFor(*agent, [&] { return db->CommandsNamed("serverStatus").size() >= 2; })) << agent->Err();
  ASSERT_FALSE(db->CommandsNamed("endSessions").empty()) << "no driver warning was provoked";
  ASSERT_TRUE(agent->WaitForErr("endSessions refused")) << agent->Err();
  EXPECT_EQ(ThreadNames(agent->pid()).count("uptime"), 1u) << ::testing::PrintToString(ThreadNames(agent->pid()));

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Err();
  const std::string err = agent->Err();
  EXPECT_TRUE(ForeignDriverLines(err).empty()) << ::testing::PrintToString(ForeignDriverLines(err));
  // The agent's own line: its time stamp and level label, then the driver's domain and text.
  EXPECT_TRUE(re2::RE2::PartialMatch(err, R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] pid\[\d+\] client: .*endSessions refused)"))
      << err;
}

// With "log-level" 0 the driver's warning is silenced like every other line.
TEST_F(StopE2E, LogLevelZeroSilencesTheDriverToo) {
  StartService();
  auto db = StartDatabase(RefusedEndSessions());
  auto agent = Start(*db, {"-log-level=0"});
  ASSERT_TRUE(WaitFor(*agent, [&] { return !db->CommandsNamed("endSessions").empty(); })) << agent->Err();
  ASSERT_TRUE(WaitFor(*agent, [&] { return db->CommandsNamed("serverStatus").size() >= 2; })) << agent->Err();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(10s), std::optional<int>(0)) << agent->Err();
  EXPECT_EQ(agent->Err().find("endSessions"), std::string::npos) << agent->Err();
}

// A check-in whose reply takes 30 s is in flight when the stop comes: the stop cancels it, the
// check-in loop leaves with its ticks, and the stop ends clean, well inside its limit, while the
// shutdown event still reaches the service.
TEST_F(StopE2E, ARequestInFlightDoesNotHoldTheStopUp) {
  StartService(nlohmann::json::array({
      {{"path", kCheckinPath}, {"times", 1}},
      {{"path", kCheckinPath}, {"delay_ms", 30000}},
  }));
  auto db = StartDatabase();
  auto agent = Start(*db);
  ASSERT_TRUE(WaitFor(*agent, [&] { return RequestsTo(kCheckinPath) >= 2; })) << agent->Err();
  ASSERT_TRUE(WaitFor(*agent, [&] { return db->CommandsNamed("serverStatus").size() >= 1; })) << agent->Err();

  agent->Signal(SIGTERM);
  std::optional<int> code = agent->Wait(10s);
  ASSERT_EQ(code, std::optional<int>(0)) << agent->Err();
  EXPECT_NE(agent->Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent->Err();
  EXPECT_EQ(RequestsTo("/api/v2/events", "Agent Shutdown"), 1u) << agent->Err();
}

}  // namespace
}  // namespace bp::e2e
