/*
 * Each logged error lengthens the wait before the next may be logged, errors inside the wait are
 * dropped, and a success clears the wait.
 */
#include "runtime/log/exp_logger.h"

#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::log {

ExpLoggerState::ExpLoggerState(int maxExp, std::string prefix, LogFunction log)
    : maxExp_(maxExp), log_(std::move(log)), prefix_(std::move(prefix)) {
  if (!log_) log_ = [](const std::string& prefix, const Error& err) { log::Warnln(prefix, text::ForLog(err)); };
}

bool ExpLoggerState::VerifyNoError(SysTime now, const Error& err) {
  if (err) {
    if (now > next_) {
      if (exp_ < maxExp_) ++exp_;
      // exp_ has already risen: with maxExp_ 3 the waits are 2, 4, 8, 8 seconds.
      next_ = now + std::chrono::seconds(int64_t{1} << exp_);
      log_(prefix_, err);
    }
    return false;
  }
  if (exp_ != 0) {
    exp_ = 0;
    next_ = SysTime{};
  }
  return true;
}

}  // namespace bp::log
