// The survey's side of the digest queue and the known-ID set under it. The survey offers every
// active operation each second and most were seen before, so the known path (a map look-up and
// a refresh under a short lock) is the hot one; a new ID adds a copy into the queue and a push
// into the set. The set is measured alone at the default "max-query-slots" (20000) and at 1M.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "core/chan.h"
#include "queries/digest/digest_queue.h"
#include "queries/sketch/lru.h"

namespace {

using bp::digest::DigestQueue;
using bp::digest::QueueStatus;

bp::api::Query Record(uint64_t id) {
  bp::api::Query q;
  q.Id = id;
  q.Digest = "shop.orders find filter.sku=? filter.qty=? sort.ts=?";
  return q;
}

std::shared_ptr<DigestQueue> Queue(bp::Chan<bp::SysTime>& ticks) {
  return bp::digest::NewDigestQueue({}, [](const std::vector<bp::api::Query>&) { return bp::api::Reply{}; }, ticks,
                                    nullptr);
}

// Already known IDs, offered round-robin: the common case.
void BM_QueueQueryDigestKnown(benchmark::State& state) {
  bp::Chan<bp::SysTime> ticks(1);
  auto q = Queue(ticks);
  const uint64_t known = static_cast<uint64_t>(state.range(0));
  for (uint64_t id = 1; id <= known; ++id) q->QueueQueryDigest(Record(id));
  uint64_t id = 0;
  for (auto _ : state) {
    id = id % known + 1;
    benchmark::DoNotOptimize(q->QueueQueryDigest(Record(id)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueQueryDigestKnown)->Arg(100)->Arg(2000);

// New IDs into an empty queue, 2000 (a full queue) per iteration.
void BM_QueueQueryDigestNew(benchmark::State& state) {
  bp::Chan<bp::SysTime> ticks(1);
  uint64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = Queue(ticks);
    state.ResumeTiming();
    for (int i = 0; i < bp::digest::kQueueSize; ++i) {
      if (q->QueueQueryDigest(Record(next++)) != QueueStatus::kQueued) state.SkipWithError("not queued");
    }
    state.PauseTiming();
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bp::digest::kQueueSize);
}
BENCHMARK(BM_QueueQueryDigestNew);

// A full queue: the offer is refused without touching the set.
void BM_QueueQueryDigestFull(benchmark::State& state) {
  bp::Chan<bp::SysTime> ticks(1);
  auto q = Queue(ticks);
  uint64_t next = 1;
  for (int i = 0; i < bp::digest::kQueueSize; ++i) q->QueueQueryDigest(Record(next++));
  for (auto _ : state) benchmark::DoNotOptimize(q->QueueQueryDigest(Record(next++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueQueryDigestFull);

// Pushes of new IDs into a full set: each drops the least recent.
void BM_LruPushNew(benchmark::State& state) {
  bp::sketch::U64Lru s(static_cast<uint32_t>(state.range(0)));
  uint64_t next = 1;
  for (auto _ : state) benchmark::DoNotOptimize(s.Push(next++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruPushNew)->Arg(20000)->Arg(1 << 20);

// Pushes of present IDs (a refresh), spread over the whole set.
void BM_LruPushKnown(benchmark::State& state) {
  const uint64_t cap = static_cast<uint64_t>(state.range(0));
  bp::sketch::U64Lru s(static_cast<uint32_t>(cap));
  for (uint64_t id = 0; id < cap; ++id) s.Push(id * 2654435761u);
  uint64_t i = 0;
  for (auto _ : state) {
    i = (i + 7919) % cap;
    benchmark::DoNotOptimize(s.Push(i * 2654435761u));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruPushKnown)->Arg(20000)->Arg(1 << 20);

// Look-ups, half present and half absent.
void BM_LruExists(benchmark::State& state) {
  const uint64_t cap = static_cast<uint64_t>(state.range(0));
  bp::sketch::U64Lru s(static_cast<uint32_t>(cap));
  for (uint64_t id = 0; id < cap; ++id) s.Push(id * 2);
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Exists(i++ % (cap * 2)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruExists)->Arg(20000)->Arg(1 << 20);

}  // namespace
