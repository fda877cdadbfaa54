#pragma once
// The high-alert period kept after every fault that another agent of the family reported
// through a fault file. The state belongs to the one high-alert task; not thread-safe.
#include <functional>
#include <optional>

#include "core/chan.h"
#include "core/clock.h"
#include "service/api/event.h"

namespace bp::afd {

class HighAlert {
 public:
  // `start` is the task's start time, the latest tick until the first real one.
  HighAlert(Duration fault_duration, SysTime start) : fault_duration_(fault_duration), latest_tick_(start) {}

  // A fault was read back; its time is that of the latest tick, not of the fault itself.
  void OnFault() { last_fault_ = latest_tick_; }

  // Returns true exactly when this tick ends a high-alert period (the caller logs it).
  bool OnTick(SysTime t);

  bool on() const { return on_; }

 private:
  Duration fault_duration_;
  SysTime latest_tick_;
  std::optional<SysTime> last_fault_;  // none: infinitely long ago
  bool on_ = false;
};

// The high-alert task: a fault read back starts or extends the period, every tick reports the
// task healthy through `ok` and logs "fault high-alert period ended" at INFO when the period
// has run out. The faults' content is not looked at. Returns when the tick queue is closed.
void RunHighAlert(Chan<SysTime>& ticks, Chan<api::Event>& faults, Duration fault_duration, const std::function<void()>& ok);

}  // namespace bp::afd
