// Cost of one fault-detection step per status sample: both model grids of the stall detector
// and the pile-up counter take one observation (target: under 20 µs).
#include <benchmark/benchmark.h>

#include <random>

#include "agent/afd/detector.h"
#include "agent/afd/fault_detector.h"

namespace {

void BM_StallAndPileUpUpdate(benchmark::State& state) {
  auto stall = bp::afd::stall::New();
  bp::afd::pile_up::PileUpDetector pile_up;
  std::mt19937 gen(1);
  for (int i = 0; i < 1000; ++i) stall->Update(1000 + gen() % 80, 20 + gen() % 6);
  for (auto _ : state) {
    double t = 1000 + gen() % 80, c = 20 + gen() % 6;
    benchmark::DoNotOptimize(stall->Update(t, c));
    benchmark::DoNotOptimize(pile_up.Update(t, c));
  }
}
BENCHMARK(BM_StallAndPileUpUpdate);

// The same step through the detector table, as the fault-detector task makes it per sample.
void BM_FaultDetectorAddObservation(benchmark::State& state) {
  bp::afd::FaultDetector fd;
  if (fd.Register({"stall", "pile-up"})) state.SkipWithError("register");
  std::mt19937 gen(1);
  uint32_t ts = 1700000000;
  for (int i = 0; i < 1000; ++i) fd.AddObservation(ts++, 1000 + gen() % 80, 20 + gen() % 6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fd.AddObservation(ts++, 1000 + gen() % 80, 20 + gen() % 6));
  }
}
BENCHMARK(BM_FaultDetectorAddObservation);

}  // namespace
