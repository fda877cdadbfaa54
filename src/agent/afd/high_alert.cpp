/*
 * One loop waits on ticks and faults and feeds both to a small state object: a fault merely stamps
 * the latest tick time, and the following tick decides whether the period is on or has just ended.
 */
#include "agent/afd/high_alert.h"

#include "runtime/log/log.h"

namespace bp::afd {

bool HighAlert::OnTick(SysTime t) {
  latest_tick_ = t;
  // The bound is inclusive: with a duration of 20 s and a fault stamped at 100 s, a tick at 120 s
  // is still within and one at 121 s ends the period.
  const bool within = last_fault_.has_value() && (t - *last_fault_) <= fault_duration_;
  const bool ended = !within && on_;
  on_ = within;
  return ended;
}

void RunHighAlert(Chan<SysTime>& ticks, Chan<api::Event>& faults, Duration fault_duration, const std::function<void()>& ok) {
  HighAlert state(fault_duration, Now());
  bool faults_open = true;
  for (;;) {
    std::optional<SysTime> tick;
    std::optional<api::Event> fault;
    // A closed fault queue stays ready for ever; once it is closed only ticks are awaited.
    int which = faults_open ? Select({RecvCase(ticks, tick), RecvCase(faults, fault)}) : Select({RecvCase(ticks, tick)});
    if (which == 0) {
      if (!tick) return;
      if (state.OnTick(*tick)) log::Println("fault high-alert period ended");
      ok();
      continue;
    }
    if (!fault) {
      faults_open = false;
      continue;
    }
    state.OnFault();
  }
}

}  // namespace bp::afd
