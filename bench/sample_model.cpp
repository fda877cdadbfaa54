// Costs of the per-point helpers on the metrics path.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ident.h"
#include "core/metric_name.h"

static void BM_ScrubMetricNameComponent(benchmark::State& state) {
  // The name mixes capitals, a dash, a dot, a space and an underscore. It is built before the
  // loop, so only the call is timed.
  const std::string in = "Production-Orders.Collection Name_2024";
  for (auto _ : state) benchmark::DoNotOptimize(bp::ScrubMetricNameComponent(in));
}
BENCHMARK(BM_ScrubMetricNameComponent);

static void BM_IDFromString100(benchmark::State& state) {
  // One hundred equal characters, also built outside the timed loop.
  const std::string in(100, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(bp::IDFromString(in));
}
BENCHMARK(BM_IDFromString100);
