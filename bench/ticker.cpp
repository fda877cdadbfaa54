// One tick delivered to 20 subscribers (target: under 50 µs). Idle: the holders never take
// their ticks, so every delivery replaces one and counts it dropped. Woken: 20 holder threads
// are blocked on their queues, and an iteration ends when all of them have the tick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/ticker.h"

namespace {

constexpr int kSubscribers = 20;

void BM_TickToIdleSubscribers(benchmark::State& state) {
  auto t = bp::Ticker::NewManual();
  std::vector<std::shared_ptr<bp::Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(t->Subscribe("s" + std::to_string(i)));
    subs.back()->C();
  }
  int64_t sec = 1700000000;
  for (auto _ : state) t->deliver(bp::SysTime(std::chrono::seconds(sec++)));
  t->Stop();
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickToIdleSubscribers)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TickWakesSubscribers(benchmark::State& state) {
  auto t = bp::Ticker::NewManual();
  std::atomic<int> received{0};
  std::vector<std::thread> holders;
  std::vector<std::shared_ptr<bp::Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    auto s = t->Subscribe("s" + std::to_string(i));
    subs.push_back(s);
    bp::Chan<bp::SysTime>* q = &s->C();
    holders.emplace_back([q, &received] {
      while (q->recv()) received.fetch_add(1, std::memory_order_release);
    });
  }
  int64_t sec = 1700000000;
  int want = 0;
  for (auto _ : state) {
    want += kSubscribers;
    t->deliver(bp::SysTime(std::chrono::seconds(sec++)));
    while (received.load(std::memory_order_acquire) < want) {
    }
  }
  t->Stop();
  for (auto& h : holders) h.join();
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickWakesSubscribers)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
