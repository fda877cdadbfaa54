#pragma once
// Keeps a task alive: calls its function again after every panic, until panics keep coming
// faster than a rate for longer than a time-out; then it gives up with a panic of its own
// (which ends the process when nothing above catches it). Runs on the caller's task and shares
// nothing.
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"

namespace bp::process {

struct RunOptions {
  double RateLimit = 0;                            // panics per second tolerated on average; 0: 1
  Duration Timeout{0};                             // how long the rate may stay above the limit; 0: 1 s
  Duration RetryDelay{0};                          // pause after each caught panic; 0: none
  bool PrintStack = false;                         // log each caught panic with its stack
  std::function<void(const std::string&)> Logger;  // where panic lines go; empty: log::Print
};

// Returns the number of panics survived once `fn` returns normally. A test's ExitCalled is not
// a panic and passes through.
int RunRobustly(const std::function<void()>& fn, std::optional<RunOptions> options = std::nullopt);

}  // namespace bp::process
