/*
 * Routes wall-time reads through one atomically swappable pointer.
 */
#include "core/clock.h"

namespace bp {
namespace {
std::atomic<const Clock*> g_clock{nullptr};
}

SysTime Now() {
  // Loaded once, so a concurrent reset to null cannot fall between test and call.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? c->Now() : SysClock::now();
}

void SetClock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace bp
