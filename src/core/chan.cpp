#include "core/chan.h"

#include <atomic>

namespace bp {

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
      for (const auto& sc : cases) sc.chan->add_waiter(w);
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
    if (deadline) {
      if (!w.cv.wait_until(wl, *deadline, [&] { return w.fired; })) {
        return kSelectTimeout;
      }
    } else {
      w.cv.wait(wl, [&] { return w.fired; });
    }
    w.fired = false;
  }
}

std::shared_ptr<Chan<int>> NewExitChan() {
  auto ch = std::make_shared<Chan<int>>(1);
  ch->try_send(1);
  return ch;
}

}  // namespace bp
