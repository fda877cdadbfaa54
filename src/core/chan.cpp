#include "core/chan.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace bp {

namespace {

std::atomic<int> g_allowed_cpus{0};  // 0: not read yet

int AllowedCpusOfThisThread() {
  cpu_set_t set;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

void SetAllowedCpuCount(int n) { g_allowed_cpus.store(n < 1 ? 1 : n, std::memory_order_relaxed); }

bool chan_detail::SpinPays() {
  int n = g_allowed_cpus.load(std::memory_order_relaxed);
  if (n == 0) {
    n = AllowedCpusOfThisThread();
    if (n < 1) n = 1;
    // A count reported meanwhile by the pinning wins over the one read here.
    int expected = 0;
    if (!g_allowed_cpus.compare_exchange_strong(expected, n, std::memory_order_relaxed)) n = expected;
  }
  return n > 1;
}

int Select(std::span<const SelectCase> cases, std::optional<Deadline> deadline) {
  static std::atomic<unsigned> rotation{0};
  const size_t n = cases.size();
  const size_t start = n == 0 ? 0 : rotation.fetch_add(1, std::memory_order_relaxed) % n;

  // Registered before the first scan: a value arriving after the scan sets `fired`.
  chan_detail::Waiter w;
  struct Registration {
    std::span<const SelectCase> cases;
    chan_detail::Waiter* w;
    Registration(std::span<const SelectCase> c, chan_detail::Waiter* waiter) : cases(c), w(waiter) {
      for (size_t i = 0; i < cases.size(); ++i) cases[i].chan->add_waiter(w, static_cast<int>(i), &cases[i].deliver);
    }
    ~Registration() {
      for (const auto& sc : cases) sc.chan->remove_waiter(w);
    }
  } registration(cases, &w);

  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      size_t idx = (start + i) % n;
      if (cases[idx].try_take()) {
        return static_cast<int>(idx);
      }
    }
    std::unique_lock wl(w.mu);
    if (!w.fired) {
      // Parked: from here until `parked` is cleared (under w.mu) a rendezvous sender may
      // complete a case itself, so a value handed over just before the deadline is returned,
      // never dropped.
      w.parked = true;
      if (deadline) {
        w.cv.wait_until(wl, *deadline, [&] { return w.fired; });
      } else {
        w.cv.wait(wl, [&] { return w.fired; });
      }
      w.parked = false;
    }
    if (w.winner >= 0) return w.winner;
    if (!w.fired) return kSelectTimeout;
    w.fired = false;
  }
}

std::shared_ptr<Chan<int>> NewExitChan() {
  auto ch = std::make_shared<Chan<int>>(1);
  ch->try_send(1);
  return ch;
}

}  // namespace bp
