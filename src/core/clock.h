#pragma once
// The process wall clock behind one seam, so tickers, throttles and log rotation can be driven
// by a clock that tests control. Thread-safe: Now() may be called from every task.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace bp {

using SysClock = std::chrono::system_clock;
using SysTime = SysClock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

// The current wall time of the process clock (the system clock unless a test replaced it).
SysTime Now();

// Replaces the process clock; nullptr restores the system clock. The clock must outlive its use.
void SetClock(const Clock* clock);

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1700000000)))
      : ns_(start.time_since_epoch().count()) {}
  SysTime Now() const override { return SysTime(SysClock::duration(ns_.load())); }
  void Set(SysTime t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { ns_.fetch_add(std::chrono::duration_cast<SysClock::duration>(d).count()); }

 private:
  std::atomic<int64_t> ns_;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* c) { SetClock(c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace bp
