// The memory one big explain reply costs the agent: the real agent against the fake DocumentDB,
// which answers every explain with a reply of BP_EXPLAIN_MB megabytes (default 14; a server's
// reply stays below 16 MiB and 16 KiB, so 12 to 16 is what a server can send), and the recording
// service. Once the agent has settled, the Go capture-agent peer writes BP_EXPLAIN_COUNT (default
// 3) explainable samples; each is explained with the big reply, one after the other. Reported:
// the reply's size, the resident size at rest before ("idle_rss_MB"), the peak resident size of
// the whole run ("peak_rss_MB", VmHWM) and how many replies' worth it rose above the resting size
// ("peak_over_idle_x_reply"), and the resident size BP_EXPLAIN_SETTLE seconds (default 15) after
// the last reply was read ("settled_rss_MB", and "settled_over_idle_MB"). Targets: a peak at most
// about 3 replies over the resting size, and within 30 MB of it once settled.
// BP_EXPLAIN_SHAPE picks the reply: "string" (default) holds one big string in the winning plan's
// filter; "in" holds a long $in list of short strings in both the parsed query and the plan's
// filter, as a server echoes a query's filter. BP_EXPLAIN_BINARY runs another build of the agent
// (an earlier one, for a figure before a change); BP_EXPLAIN_WARMUP sets the seconds the agent runs
// before the samples (default 10).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"
#include "platform/mongo/value.h"
#include "queries/link/agent_link.h"

namespace {

using bp::bench::EnvInt;
using bp::bench::SilentAggregator;
using bp::bench::StatusMB;

// The scenario's JSON as the BSON the fake sends (whole numbers int32, others doubles), for the
// reply's size.
bp::mongo::Value FromJson(const nlohmann::ordered_json& j) {
  using bp::mongo::Value;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return Value::Int32(j.get<int32_t>());
    case nlohmann::json::value_t::number_float: return Value::Double(j.get<double>());
    case nlohmann::json::value_t::string: return Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value a = Value::Array();
      for (const auto& e : j) a.Push(FromJson(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      Value d = Value::Doc();
      for (const auto& [k, v] : j.items()) d.Append(k, FromJson(v));
      return d;
    }
    default: return Value::Null();
  }
}

// The explain reply of about `bytes` bytes in the shape asked for.
nlohmann::ordered_json BigReply(size_t bytes, const std::string& shape) {
  nlohmann::ordered_json parsed = {{"status", {{"$eq", "s0"}}}};
  nlohmann::ordered_json filter;
  if (shape == "in") {
    // About 21 bytes of BSON an item ("v" and 7 digits under a key of up to 6), in two lists.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    char item[32];
    for (size_t i = 0; i < bytes / 42; ++i) {
      std::snprintf(item, sizeof item, "v%07zu", i);
      list.push_back(item);
    }
    parsed = {{"status", {{"$in", list}}}};
    filter = parsed;
  } else {
    filter = std::string(bytes, 'f');
  }
  return {{"queryPlanner",
           {{"plannerVersion", 1},
            {"namespace", "shop.orders"},
            {"parsedQuery", parsed},
            {"winningPlan", {{"stage", "COLLSCAN"}, {"filter", filter}}}}},
          {"ok", 1.0}};
}

void BM_ExplainMemory(benchmark::State& state) {
  const size_t reply_target = static_cast<size_t>(EnvInt("BP_EXPLAIN_MB", 14)) * 1000 * 1000;
  const std::string shape = std::getenv("BP_EXPLAIN_SHAPE") ? std::getenv("BP_EXPLAIN_SHAPE") : "string";
  const int count = EnvInt("BP_EXPLAIN_COUNT", 3);
  const int settle = EnvInt("BP_EXPLAIN_SETTLE", 15);
  const int warmup = EnvInt("BP_EXPLAIN_WARMUP", 10);
  for (auto _ : state) {
    bp::testing::TempDir dir;
    SilentAggregator aggregator;
    std::ofstream(dir.File("scenario.json"))
        << nlohmann::json::array({{{"path", "/api/v2/hosts/42/agents/bp-docdb-metrics/config"}, {"body", "{}"}}}).dump();
    bp::testing::PeerProcess service({"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/recording_service.py",
                                      "--record", dir.File("requests.jsonl"), "--scenario", dir.File("scenario.json")},
                                     1);
    const nlohmann::ordered_json reply = BigReply(reply_target, shape);
    const double reply_mb = static_cast<double>(bp::mongo::EncodeBson(FromJson(reply)).size()) / (1024.0 * 1024.0);
    nlohmann::json scenario{{"users", {{"mon", bp::testing::MonitorUser("pw")}}},
                            {"explain", {{"plans", {{"orders", nlohmann::json::parse(reply.dump())}}}}}};
    bp::testing::FakeDocDb db(scenario);
    std::ofstream(dir.File("creds.json"))
        << nlohmann::json{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw"}}}}.dump();
    std::filesystem::create_directories(dir.File("log"));
    std::vector<std::string> args{std::getenv("BP_EXPLAIN_BINARY") ? std::getenv("BP_EXPLAIN_BINARY") : BP_AGENT_BINARY,
                                  "-host-id=42",
                                  "-api-token=t",
                                  "-api-uri=http://127.0.0.1:" + std::to_string(service.port()) + "/api",
                                  "-log-type=stderr",
                                  "-lock-dir=" + dir.File("lock"),
                                  "-log-dir=" + dir.File("log"),
                                  "-run-dir=" + dir.File("run"),
                                  "-aggr-uri=127.0.0.1:" + std::to_string(aggregator.port),
                                  "-binding=127.0.0.1:" + db.port_text(),
                                  "-credentials-file=" + dir.File("creds.json"),
                                  "-enable-cloudwatch=false",
                                  "-enable-explains=true"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + dir.path();
    std::string path_env = "PATH=/usr/bin:/bin";
    std::vector<char*> envp{path_env.data(), home.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, dir.File("agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      state.SkipWithError("cannot start the agent");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const double idle_rss = StatusMB(pid, "VmRSS");
    const double idle_hwm = StatusMB(pid, "VmHWM");

    auto name = bp::link::PipeName(bp::link::CaptureAgentSocketPath(dir.File("run"), "bp-docdb-metrics", 42));
    std::vector<std::string> w{BP_GOB_WRITER, "-mode", "explainable", "-count", std::to_string(count),
                               "-connect", "@" + (name.ok() ? *name : std::string())};
    std::vector<char*> wargv;
    for (auto& a : w) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    char* wenv[] = {nullptr};
    pid_t wp;
    if (posix_spawn(&wp, wargv[0], nullptr, nullptr, wargv.data(), wenv) == 0) ::waitpid(wp, nullptr, 0);

    // Each reply has been read once its index listing comes: the listing follows the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + 20 * count);
    size_t read = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      read = db.CommandsNamed("listIndexes").size();
      if (read >= static_cast<size_t>(count)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const double settled_rss = StatusMB(pid, "VmRSS");
    const double peak = StatusMB(pid, "VmHWM");
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    state.counters["reply_MB"] = reply_mb;
    state.counters["explains"] = static_cast<double>(read);
    state.counters["idle_rss_MB"] = idle_rss;
    state.counters["idle_peak_MB"] = idle_hwm;
    state.counters["peak_rss_MB"] = peak;
    state.counters["peak_over_idle_x_reply"] = (peak - idle_rss) / reply_mb;
    state.counters["settled_rss_MB"] = settled_rss;
    state.counters["settled_over_idle_MB"] = settled_rss - idle_rss;
    state.counters["exit_status"] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (read < static_cast<size_t>(count)) state.SkipWithError("not every sample was explained");
  }
}
BENCHMARK(BM_ExplainMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
