// One size report over 50000 known, measured collections: components, merge, the six top-N
// selections and the database totals, as the measure task makes it once a second.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/sizes/size_metrics.h"

namespace {

// 50 databases of 1000 collections; names carry digits, so with digested numbers the
// collections of a database fall into 10 merged entries ("events?" ... "users?").
bp::sizes::TableMap Collections() {
  static const char* kKinds[] = {"events", "orders", "users", "carts", "items", "logs", "jobs", "tags", "notes", "bins"};
  bp::sizes::TableMap tables;
  for (int d = 0; d < 50; ++d) {
    for (int c = 0; c < 1000; ++c) {
      double n = (c * 7919 + d * 104729) % 100000;
      bp::sizes::TableWork w{c + 1, {n, n * 120, 120, n * 140 + 4096, double(c % 7 + 1), n * 20 + 4096}};
      tables.emplace(bp::sizes::Namespace{"tenant_db" + std::to_string(d),
                                          std::string(kKinds[c % 10]) + std::to_string(c)},
                     w);
    }
  }
  return tables;
}

void Report(benchmark::State& state, bool digest) {
  const bp::sizes::TableMap tables = Collections();
  bp::sizes::ReportLimits limits{50, 50, digest};
  size_t points = 0;
  for (auto _ : state) {
    bp::Sample s;
    benchmark::DoNotOptimize(bp::sizes::AddSizeReport(tables, limits, &s));
    points = s.GetNumMetrics();
  }
  state.counters["points"] = static_cast<double>(points);
}

void BM_SizeReport50000Distinct(benchmark::State& state) { Report(state, false); }
void BM_SizeReport50000Merged(benchmark::State& state) { Report(state, true); }

}  // namespace

BENCHMARK(BM_SizeReport50000Distinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeReport50000Merged)->Unit(benchmark::kMillisecond);
