/*
 * Keeps the alert on until a tick falls more than fault_duration_ after the last fault, and
 * returns true only on the tick that switches it off.
 */
#include "agent/high_alert.h"

namespace bp {

bool HighAlert::OnTick(SysTime t) {
  latest_tick_ = t;
  const bool within = last_fault_.has_value() && (t - *last_fault_) <= fault_duration_;
  const bool ended = !within && on_;
  on_ = within;
  return ended;
}

}  // namespace bp
