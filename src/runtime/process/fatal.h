#pragma once
// Fatal exits with a chosen status that cannot hang on a blocked log, and the panic catcher of
// the entry's task. Safe on any task; each call starts its own watchdog, which ends the process
// with the same status when writing the line blocks.
#include <string>

#include "core/clock.h"
#include "core/text/gotext.h"
#include "runtime/log/log.h"

namespace bp::process {

// Exit status of a panic caught on the entry's task.
inline constexpr int kPanicExitStatus = 125;

// The watchdog's delay, 5 s unless a test shortens it.
void SetFatalWatchdogDelay(Duration d);

namespace detail {
// Starts the watchdog, writes "[FATAL] pid[%d] " and the message (none: nothing is written),
// ends the process.
[[noreturn]] void FatalExit(int status, const std::string* message, const std::source_location& where);
}  // namespace detail

// Logs "[FATAL] pid[%d] <values in line form>" (the process id whatever the level; nothing at
// level 0) and ends the process with `status`.
template <class... A>
[[noreturn]] void Fatalln(int status, log::detail::First first, const A&... rest) {
  if (!log::Enabled(log::kFatal)) detail::FatalExit(status, nullptr, first.where);
  const std::string message = log::detail::Line(first, rest...);
  detail::FatalExit(status, &message, first.where);
}
template <class... A>
[[noreturn]] void Fatalf(int status, log::detail::Format format, const A&... a) {
  if (!log::Enabled(log::kFatal)) detail::FatalExit(status, nullptr, format.where);
  const std::string message = text::SprintfOperands(format.text, {text::ToOperand(a)...});
  detail::FatalExit(status, &message, format.where);
}

// Call only inside a catch handler on the entry's task, which is unwinding from a panic: logs
// "[FATAL] pid[%d] PANIC: <value> <stack>" and ends the process with status 125. Without a
// current exception it does nothing; a test's ExitCalled passes through untouched.
void CatchPanic();

// Runs the entry's task body with CatchPanic on its way out.
template <class F>
void RunCatchingPanic(F&& body) {
  try {
    body();
  } catch (...) {
    CatchPanic();
    throw;  // only when the exit function returned (tests)
  }
}

}  // namespace bp::process
