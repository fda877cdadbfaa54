// One minute's CloudWatch round: the scheduler hands every listed metric (40, about what a
// DocumentDB instance lists) to the five workers, each fetching its statistics from the local
// fake AWS endpoint (signed requests over loopback) into the metric pool. Reports the requests
// per round, the whole process's CPU time per round (the five workers included) and the peak
// resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "agent/cloud/cloudwatch_metrics.h"
#include "agent/cloud/cloud_fixture.h"
#include "runtime/log/log.h"

namespace {

using bp::cloud::testing::CloudWorld;
using bp::cloud::testing::Metric;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_CloudWatchRound(benchmark::State& state) {
  bp::log::SetLevel(bp::log::kWarn);
  nlohmann::json cloud;
  for (int i = 0; i < 40; ++i) cloud["metrics"].push_back(Metric("Metric" + std::to_string(i), "DBInstanceIdentifier", "db1"));
  CloudWorld world(cloud);
  const bp::cloud::AWSHostInfo info{"", "us-east-1", "db1", "", "AWS/DocDB", false};
  bp::aws::Session session = world.Session();
  const bp::aws::Client cw = session.MakeClient(bp::aws::kCloudWatch);
  auto list = bp::cloud::fetchCloudWatchMetricsList(cw, info, world.state());
  if (!list.ok()) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  bp::cloud::MetricPool pool(17, bp::cloud::kPoolTimeout);
  const size_t before = world.Requests("GetMetricStatistics").size();
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    bp::Chan<bp::SysTime> ticks(1);
    ticks.send(bp::Now());
    ticks.close();
    bp::cloud::collectCloudWatchMetrics(cw, pool, *list, ticks, 17);  // returns once the workers ended
  }
  const double cpu = CpuSeconds() - cpu0;
  const size_t requests = world.Requests("GetMetricStatistics").size() - before;
  if (pool.TakeSample().GetNumMetrics() != 4 * list->size()) state.SkipWithError("the pool missed values");
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["requests_per_round"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.counters["process_cpu_ms_per_round"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
}
BENCHMARK(BM_CloudWatchRound)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
