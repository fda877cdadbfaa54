#include "core/task.h"
#include "core/uptime.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace bp {
namespace {
std::atomic<uint32_t> g_uptime{1};
}

uint32_t GetUptimeSeconds() { return g_uptime.load(std::memory_order_relaxed); }

void RunUptimeCounter(const std::function<bool()>& wait_tick) {
  if (!wait_tick()) return;  // the first tick only starts the count
  while (wait_tick()) g_uptime.fetch_add(1, std::memory_order_relaxed);
}

void StartUptimeCounter() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartTask("uptime", [] {
      pthread_setname_np(pthread_self(), "uptime");
      // Steady time: uptime must not jump with the wall clock.
      auto next = std::chrono::steady_clock::now();
      RunUptimeCounter([&next] {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        return true;
      });
    }).detach();
  });
}

}  // namespace bp
