#pragma once
// Ts: whole Unix seconds in an unsigned 32-bit value, the time stamp of samples and events.
// Arithmetic on it is unsigned 32-bit and wraps. A plain value; every function is thread-safe.
#include <cstdint>
#include <initializer_list>

#include "core/clock.h"

namespace bp {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}
  // Reads as its seconds, so comparisons and arithmetic work on the 32-bit value.
  constexpr operator uint32_t() const { return s_; }  // NOLINT: implicit by design
  constexpr uint32_t seconds() const { return s_; }

  // The current time of the process clock (bp::Now()), truncated to 32 bits.
  static Ts Now();
  static Ts FromTime(SysTime t);
  SysTime Time() const;

  // REQUIRES: period > 0.
  constexpr Ts Floor(uint32_t period) const { return Ts(s_ - s_ % period); }
  constexpr Ts Ceil(uint32_t period) const { return s_ % period == 0 ? *this : Ts(s_ - s_ % period + period); }
  // A second inside [t, t + period), chosen by hashing t plus the first seed, so a host keeps a
  // stable choice per period while many hosts spread out. REQUIRES: period > 0.
  Ts RandomlyWithinNext(uint32_t period, std::initializer_list<uint32_t> seeds = {}) const;

 private:
  uint32_t s_ = 0;
};

}  // namespace bp
