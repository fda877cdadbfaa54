/*
 * Update compares the code of each failure with the remembered one and picks a new warning, a
 * timed repeat or a debug line, while Set seeds that memory silently.
 */
#include "runtime/log/current_error.h"

#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::log {
namespace {
// The absence of an error has the empty code.
const std::string& CodeOf(const Error& err) {
  // The function returns a reference, so the empty code needs storage that outlives the call.
  static const std::string kNone;
  return err ? err.code() : kNone;
}
}  // namespace

bool CurrentError::Update(const Error& err, const std::source_location& where) {
  if (!err) {
    // Forgetting the code on success makes the same failure count as new next time.
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_ = SysTime{};
    }
    return false;
  }
  const std::string& code = CodeOf(err);
  // The loops' errors quote the database, the service or AWS.
  const std::string text = prefix_ + text::ForLog(err.message());
  if (code != lastErrCode_) {
    lastErrCode_ = code;
    lastLog_ = Now();
    log::Warnln(log::detail::First(text, where));
    return true;
  }
  if (interval_ > Duration::zero()) {
    SysTime now = Now();
    // With a 60 s interval a repeat after 59 s is silent; one after 60 s is logged and restarts
    // the wait.
    if (now - lastLog_ >= interval_) {
      lastLog_ = now;
      log::Warnln(log::detail::First(text, where));
    }
    return false;
  }
  log::Debugln(log::detail::First(text, where));
  return false;
}

void CurrentError::Set(const Error& err) {
  lastErrCode_ = CodeOf(err);
  lastLog_ = lastErrCode_.empty() ? SysTime{} : Now();
}

Error SimpleCodedError(const Error& wrapped, std::string code) {
  if (!wrapped) return Error();
  return Error::Coded(std::move(code), wrapped.message());
}

}  // namespace bp::log
