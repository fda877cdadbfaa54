// Whole-process overhead: the real agent against the fake DocumentDB and the recording service
// for a steady-state run, then stopped with SIGTERM. Reports its processor time per second of
// run (as a percentage of one core), both over the whole run (start-up and its logins included)
// and over the steady part after the warm-up, and its peak resident memory. BP_OVERHEAD_SECONDS
// sets the run length (default 60), BP_OVERHEAD_WARMUP the warm-up (default 10). Further loads:
// BP_OVERHEAD_SAMPLES=n has the Go capture-agent peer write n explainable samples a second over
// the query link; BP_OVERHEAD_COLLECTIONS=n gives the database n collections to measure;
// BP_OVERHEAD_PRELOAD=lib starts the agent with that library preloaded (an allocator, say);
// BP_OVERHEAD_TAGS=n gives it n host tags in its configuration file (they are first sent at the
// 60th second, so a run for their cost lasts longer than that).
// Big input: BP_OVERHEAD_TEXT=bytes has the samples' texts padded to that size (the peer's mode
// "big"); BP_OVERHEAD_SLOW_SERVICE=ms has the service take that long over each POST of samples,
// so the sample queues fill up behind the sender; BP_OVERHEAD_PLAN=bytes has the database answer
// every explain with a plan of about that size; BP_OVERHEAD_ARGS holds further agent options,
// separated by blanks; BP_OVERHEAD_SAMPLE_SECONDS=n stops the samples after n seconds, so the
// resident size at the end ("end_rss_MB") shows what the agent keeps once big input has passed;
// BP_OVERHEAD_HOLD=1 has each writer keep its connection open to the end of the run (use it with
// BP_OVERHEAD_SAMPLE_SECONDS=1: a new connection ends the one before);
// BP_OVERHEAD_BINARY runs another build of the agent (an earlier one, for a
// figure before a change).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_run.h"

#include "peers/fake_docdb.h"
#include "queries/link/agent_link.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace {

using bp::bench::EnvInt;
using bp::bench::SilentAggregator;

// User plus system time of a running process so far, in seconds (-1 when unreadable).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// The resident size of a running process now, in MB (-1 when unreadable).
double ResidentMB(pid_t pid) { return bp::bench::StatusMB(pid, "VmRSS"); }


void BM_AgentOverhead(benchmark::State& state) {
  const char* secs_env = std::getenv("BP_OVERHEAD_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 60;
  const char* warm_env = std::getenv("BP_OVERHEAD_WARMUP");
  const int warmup = std::min(warm_env ? std::atoi(warm_env) : 10, seconds / 2);
  for (auto _ : state) {
    bp::testing::TempDir dir;
    SilentAggregator aggregator;
    nlohmann::json rules =
        nlohmann::json::array({{{"path", "/api/v2/hosts/42/agents/bp-docdb-metrics/config"}, {"body", "{}"}}});
    if (const int slow = EnvInt("BP_OVERHEAD_SLOW_SERVICE", 0); slow > 0) {
      rules.push_back({{"path", "/api/v2/queries/samples"}, {"method", "POST"}, {"delay_ms", slow}});
    }
    std::ofstream(dir.File("scenario.json")) << rules.dump();
    bp::testing::PeerProcess service({"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/recording_service.py",
                                      "--record", dir.File("requests.jsonl"), "--scenario", dir.File("scenario.json")},
                                     1);
    // The survey runs on every tick: 50 active operations of one type, the other types empty.
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 50; ++i) {
      ops.push_back({{"opid", i},
                     {"active", true},
                     {"op", "query"},
                     {"ns", "shop.orders"},
                     {"command", {{"find", "orders"}, {"filter", {{"customer", i}}}, {"$db", "shop"}}},
                     {"secs_running", 0},
                     {"microsecs_running", 1000 + i},
                     {"client", "10.0.0." + std::to_string(i % 8) + ":5000"},
                     {"desc", "conn" + std::to_string(i)}});
    }
    nlohmann::json scenario{{"users", {{"mon", bp::testing::MonitorUser("pw")}}}, {"currentop", {{"query", ops}}}};
    const int collections = EnvInt("BP_OVERHEAD_COLLECTIONS", 0);
    if (collections > 0) {
      scenario["sizes"] = {{"generate", {{{"db_prefix", "db"}, {"databases", 10}, {"collections", collections / 10}}}}};
    }
    if (const int plan = EnvInt("BP_OVERHEAD_PLAN", 0); plan > 0) {
      scenario["explain"] = {
          {"plans",
           {{"orders",
             {{"queryPlanner",
               {{"plannerVersion", 1},
                {"namespace", "shop.orders"},
                {"parsedQuery", {{"status", {{"$eq", "s"}}}}},
                {"winningPlan", {{"stage", "COLLSCAN"}, {"filter", std::string(static_cast<size_t>(plan), 'f')}}}}}}}}}};
    }
    bp::testing::FakeDocDb db(scenario);
    std::ofstream(dir.File("creds.json"))
        << nlohmann::json{{"127.0.0.1:" + db.port_text(), {{"user", "mon"}, {"pass", "pw"}}}}.dump();
    std::filesystem::create_directories(dir.File("log"));

    std::string config_file;
    if (const int tags = EnvInt("BP_OVERHEAD_TAGS", 0); tags > 0) {
      std::string list;
      for (int i = 0; i < tags; ++i) list += (i ? ",tag" : "tag") + std::to_string(i);
      config_file = dir.File("tags.conf");
      std::ofstream(config_file) << nlohmann::json{{"host-tags", list}}.dump();
    }
    std::vector<std::string> args{std::getenv("BP_OVERHEAD_BINARY") ? std::getenv("BP_OVERHEAD_BINARY") : BP_AGENT_BINARY,
                                  "-config-file=" + config_file,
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
                                  "-enable-cloudwatch=false"};
    if (const char* extra = std::getenv("BP_OVERHEAD_ARGS")) {
      std::istringstream words(extra);
      for (std::string w; words >> w;) args.push_back(w);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + dir.path();
    std::string path_env = "PATH=/usr/bin:/bin";
    std::string preload = std::string("LD_PRELOAD=") + (std::getenv("BP_OVERHEAD_PRELOAD") ? std::getenv("BP_OVERHEAD_PRELOAD") : "");
    std::vector<char*> envp{path_env.data(), home.data()};
    if (std::getenv("BP_OVERHEAD_PRELOAD")) envp.push_back(preload.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, dir.File("agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      state.SkipWithError("cannot start the agent");
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    // The capture agent's stream: one connection a second with that second's samples.
    const int per_second = EnvInt("BP_OVERHEAD_SAMPLES", 0);
    std::atomic<bool> streaming{per_second > 0};
    std::vector<std::pair<pid_t, int>> held;  // writers holding their connections, and their stdin
    std::thread stream;
    if (per_second > 0) {
      auto name = bp::link::PipeName(bp::link::CaptureAgentSocketPath(dir.File("run"), "bp-docdb-metrics", 42));
      const std::string address = "@" + (name.ok() ? *name : std::string());
      const int text = EnvInt("BP_OVERHEAD_TEXT", 0);
      const int stream_seconds = EnvInt("BP_OVERHEAD_SAMPLE_SECONDS", seconds);
      stream = std::thread([&streaming, &held, address, per_second, t0, text, stream_seconds] {
        for (int s = 1; streaming.load() && s <= stream_seconds; ++s) {
          std::string count = std::to_string(per_second);
          std::vector<std::string> w{BP_GOB_WRITER, "-mode", text > 0 ? "big" : "explainable", "-count", count,
                                     "-connect", address};
          if (text > 0) w.insert(w.end(), {"-size", std::to_string(text)});
          const bool hold = EnvInt("BP_OVERHEAD_HOLD", 0) != 0;
          if (hold) w.push_back("-hold");
          std::vector<char*> wargv;
          for (auto& a : w) wargv.push_back(a.data());
          wargv.push_back(nullptr);
          pid_t wp;
          char* wenv[] = {nullptr};
          int in[2] = {-1, -1};
          posix_spawn_file_actions_t wfa;
          posix_spawn_file_actions_init(&wfa);
          if (hold && ::pipe(in) == 0) {
            posix_spawn_file_actions_adddup2(&wfa, in[0], 0);
            posix_spawn_file_actions_addclose(&wfa, in[1]);
          }
          const bool started = posix_spawn(&wp, wargv[0], &wfa, nullptr, wargv.data(), wenv) == 0;
          posix_spawn_file_actions_destroy(&wfa);
          if (in[0] >= 0) ::close(in[0]);
          if (started && in[1] >= 0) {
            held.emplace_back(wp, in[1]);  // closed, and the writer reaped, at the end of the run
          } else {
            if (in[1] >= 0) ::close(in[1]);
            if (started) ::waitpid(wp, nullptr, 0);
          }
          std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const double cpu_warm = ProcessCpuSeconds(pid);
    const auto t_warm = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    streaming = false;
    if (stream.joinable()) stream.join();
    const double cpu_end = ProcessCpuSeconds(pid);
    const double end_rss = ResidentMB(pid);
    for (auto [wp, fd] : held) {
      ::close(fd);
      ::waitpid(wp, nullptr, 0);
    }
    const double steady_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_warm).count();
    ::kill(pid, SIGTERM);
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    if (cpu_warm >= 0 && cpu_end >= 0 && steady_wall > 0)
      state.counters["steady_cpu_pct_of_core"] = 100.0 * (cpu_end - cpu_warm) / steady_wall;
    state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
    state.counters["end_rss_MB"] = end_rss;
    state.counters["exit_status"] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
}
BENCHMARK(BM_AgentOverhead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
