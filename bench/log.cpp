// One log line to the log file, as the agent writes it at the default level, and the cost of a
// call that the level filters out.
#include "runtime/log/log.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class LogFileFixture {
 public:
  LogFileFixture() {
    char name[] = "/tmp/bp-bench-log-XXXXXX";
    dir_ = ::mkdtemp(name);
    // The agent's defaults: 50 MB before rotation, five backups.
    bp::Error err = bp::log::UseLogfile(dir_ + "/bench.log", bp::log::Options{50'000'000, 5});
    if (err) std::abort();
  }
  ~LogFileFixture() {
    bp::log::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void BM_LogLineToFile(benchmark::State& state) {
  LogFileFixture fixture;
  bp::log::SetLevel(4);
  int64_t n = 0;
  for (auto _ : state) {
    bp::log::Printf("checkin OK: %d tasks, %s", ++n, "status 200");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile);

void BM_LogLineFilteredOut(benchmark::State& state) {
  bp::log::SetLevel(4);
  int64_t n = 0;
  for (auto _ : state) {
    bp::log::Debugf("explain %d took %s", ++n, "12ms");
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_LogLineFilteredOut);

}  // namespace
