#pragma once
// An error logger with exponential back-off for a reader that may fail on every call: the gaps
// between logged errors of one run of failures grow 2, 4, 8 ... seconds up to 2^maxExp, and a
// success starts over. Not locked: each belongs to one task.
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace bp::log {

class ExpLoggerState {
 public:
  // Receives the prefix and the error; by default the warning line form (log::Warnln).
  using LogFunction = std::function<void(const std::string& prefix, const Error& err)>;

  ExpLoggerState(int maxExp, std::string prefix, LogFunction log = nullptr);

  // True when there is no error; an error is logged only once its back-off has passed.
  bool VerifyNoError(SysTime now, const Error& err);

 private:
  int maxExp_;
  int exp_ = 0;
  SysTime next_{};  // zero: log the next error at once
  LogFunction log_;
  std::string prefix_;
};

}  // namespace bp::log
