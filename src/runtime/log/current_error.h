#pragma once
// The error throttle of one loop that may fail every second: a new failure is logged at once,
// the same failure again only once per interval (or at debug level when the interval is 0).
// Failures are told apart by their code. Not locked: each throttle belongs to one loop's task.
#include <source_location>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace bp::log {

class CurrentError {
 public:
  // `prefix` goes before every logged message ("getStatus: "); a sticky throttle keeps the
  // remembered code across successes, so a failure that comes back is not logged again early.
  CurrentError(std::string prefix, Duration interval, bool sticky)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky) {}

  // Notes the outcome of one round (no error: a success); true when the error was logged as new.
  bool Update(const Error& err, const std::source_location& where = std::source_location::current());
  // Remembers the error's code without logging it, so the next same failure is throttled.
  void Set(const Error& err);

  const std::string& lastErrCode() const { return lastErrCode_; }

 private:
  std::string lastErrCode_;
  std::string prefix_;
  SysTime lastLog_{};  // zero: never
  Duration interval_;
  bool sticky_;
};

// An error with the message of `wrapped` and the code `code`, so that throttles compare codes
// (an AWS error code) rather than whole messages. No error in, no error out.
Error SimpleCodedError(const Error& wrapped, std::string code);

}  // namespace bp::log
