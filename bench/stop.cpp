// How long the orderly stop takes: the real agent against the fake DocumentDB and the recording
// service, running with its collectors, then SIGTERM; the time is from the signal to the
// process's end. Two cases: nothing hangs (target: at most 1 s), and a check-in whose reply
// takes 30 s is in flight when the signal comes (the stop cancels it instead of waiting for the
// client's time-out). Each run also reports whether the exit line said "[extra:clean]".
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCheckinPath = "/api/v2/hosts/42/agents/bp-docdb-metrics/checkin";

size_t CheckinsRecorded(const std::string& path) {
  size_t n = 0;
  const std::string all = bp::e2e::ReadWhole(path);
  for (size_t at = all.find(kCheckinPath); at != std::string::npos; at = all.find(kCheckinPath, at + 1)) ++n;
  return n;
}

void BM_Stop(benchmark::State& state, bool request_in_flight) {
  state.counters["stop_ms"] = benchmark::Counter(0, benchmark::Counter::kAvgIterations);
  state.counters["clean"] = benchmark::Counter(0, benchmark::Counter::kAvgIterations);
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bp::testing::TempDir dir;
    nlohmann::json rules = nlohmann::json::array();
    if (request_in_flight) {
      rules.push_back({{"path", kCheckinPath}, {"times", 1}});
      rules.push_back({{"path", kCheckinPath}, {"delay_ms", 30000}});
    }
    rules.push_back({{"path", "/api/v2/hosts/42/agents/bp-docdb-metrics/config"}, {"body", "{}"}});
    std::ofstream(dir.File("scenario.json")) << rules.dump();
    bp::testing::PeerProcess service({"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/recording_service.py",
                                      "--record", dir.File("requests.jsonl"), "--scenario", dir.File("scenario.json")},
                                     1);
    bp::testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", bp::testing::MonitorUser("pw")}}}});
    std::ofstream(dir.File("creds.json"))
        << nlohmann::json{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw"}}}}.dump();
    bp::e2e::AgentProcess agent(
        {"-config-file=", "-host-id=42", "-api-token=t",
         "-api-uri=http://127.0.0.1:" + std::to_string(service.port()) + "/api", "-log-type=stderr",
         "-lock-dir=" + dir.File("lock"), "-log-dir=" + dir.File("log"), "-run-dir=" + dir.File("run"),
         "-aggr-uri=127.0.0.1:9", "-binding=127.0.0.1:" + db.port_text(),
         "-credentials-file=" + dir.File("creds.json"), "-enable-cloudwatch=false"},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.path()}, dir.File("agent"));
    // Running: the status sampler has answered twice and the check-in loop has sent its first.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !agent.Exited() &&
           (db.CommandsNamed("serverStatus").size() < 2 || CheckinsRecorded(dir.File("requests.jsonl")) < 2)) {
      std::this_thread::sleep_for(20ms);
    }
    if (agent.Exited()) {
      state.SkipWithError("the agent ended before the stop");
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    std::optional<int> code = agent.Wait(10s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    worst = std::max(worst, ms);
    state.counters["stop_ms"].value += ms;
    state.counters["max_stop_ms"] = worst;
    state.counters["exit_status"] = code ? *code : -1;
    state.counters["clean"].value += agent.Err().find("[extra:clean]") != std::string::npos ? 1 : 0;
    state.ResumeTiming();
  }
}

BENCHMARK_CAPTURE(BM_Stop, nothing_hangs, false)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stop, request_in_flight, true)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
