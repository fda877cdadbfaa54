/*
 * Retries fn in a loop and feeds the inverse of the time between panics into a moving average.
 * Giving up takes two things: the average is above the limit, and it has stayed there for the
 * whole time-out.
 */
#include "runtime/process/robustly.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/text/gotext.h"
#include "core/process_exit.h"
#include "runtime/process/ewma.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::process {

int RunRobustly(const std::function<void()>& fn, std::optional<RunOptions> options) {
  RunOptions opts = options.value_or(RunOptions{});
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == Duration::zero()) opts.Timeout = std::chrono::seconds(1);
  if (!opts.Logger) opts.Logger = [](const std::string& text) { log::Print(text); };

  // The time-out in seconds is the average's age: the default 1 s gives decay 2 / (1 + 1) = 1, so
  // after the warm-up only the latest interval counts.
  auto rate = process::NewMovingAverage(std::chrono::duration<double>(opts.Timeout).count());
  int panics = 0;
  SysTime last_panic = Now();
  SysTime over_since{};
  bool below_limit = true;
  bool grace = true;

  for (;;) {
    try {
      fn();
      return panics;
    } catch (const ExitCalled&) {
      throw;
    } catch (...) {
      std::exception_ptr p = std::current_exception();
      ++panics;
      SysTime now = Now();
      double interval = std::chrono::duration<double>(now - last_panic).count();
      // Equal or backward clock readings give no usable rate, so the sample is skipped and the
      // earlier verdict stands.
      if (interval > 0) {
        rate->Add(1 / interval);
        if (rate->Value() > opts.RateLimit) {
          // Only the crossing sets the start. With a 1 s time-out and a crossing at t = 10, a
          // panic at 11 or later gives up, unless the rate dipped in between.
          if (below_limit) over_since = now;
          grace = now < over_since + opts.Timeout;
          below_limit = false;
        } else {
          below_limit = true;
        }
      }
      last_panic = now;
      if (!below_limit && !grace) {
        throw Panic(text::Sprintf("giving up after %d errors at %.2f/sec since %s", panics, rate->Value(),
                                text::FormatTime(over_since)));
      }
      if (opts.PrintStack) {
        opts.Logger(text::Sprintf("[robustly] %v\n%s", PanicValue(p), PanicStack(p)));
      }
      if (opts.RetryDelay > Duration::zero()) std::this_thread::sleep_for(opts.RetryDelay);
    }
  }
}

}  // namespace bp::process
