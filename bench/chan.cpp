// Hand-off of one value between two threads through a channel (target: under 2 µs median).
// Each iteration is a round trip, ping on one channel and pong on another, so it counts two
// hand-offs; the "handoff" counter reports the time of one.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/chan.h"

namespace {

void BM_ChanHandoff(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  bp::Chan<int> ping(cap), pong(cap);
  std::thread echo([&] {
    while (auto v = ping.recv()) pong.send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.send(i++);
    benchmark::DoNotOptimize(pong.recv());
  }
  ping.close();
  echo.join();
  state.counters["handoff"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChanHandoff)->Arg(0)->Arg(1)->Arg(64)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// A producer streaming into a buffered channel while a consumer drains it.
void BM_ChanStream(benchmark::State& state) {
  bp::Chan<int> ch(64);
  std::thread consumer([&] {
    while (ch.recv()) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.send(i++);
  ch.close();
  consumer.join();
}
BENCHMARK(BM_ChanStream)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
