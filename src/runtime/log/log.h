#pragma once
// The process-wide levelled line logger. Any task may log at any time: the message is formatted
// on the caller's task, then one mutex keeps each line whole, written in one write (and rotates
// the log file). A call below the configured level costs one integer comparison: nothing is
// formatted. SetLevel and UseLogfile are for the start-up task, before other tasks begin.
//
// Each family has a plain form (Print: a blank only between two neighbours that are not
// texts), a line form (Println: blanks between all, one line end) and a formatted form
// (Printf). The caller's file and line are recorded for the "SOURCE" level.
#include <atomic>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/text/gotext.h"
#include "runtime/log/file.h"

namespace bp::log {

using LogLevel = int;
inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

// "DISABLED" .. "SOURCE". A level outside 0..7 has no name: asking is a programming error and
// throws bp::process::Panic.
std::string_view LevelName(LogLevel level);

// Clamps to 0..7; 7 stores 6 and switches the caller's file:line on, any other value switches
// it off.
void SetLevel(LogLevel level);
// The configured level (never 7), read without a lock.
LogLevel Level();

// Switches the destination to the log file at `path` (no options: never rotated, no backup
// limit). On failure the open error is returned and the current destination stays.
Error UseLogfile(const std::string& path, std::optional<log::Options> options = std::nullopt);

// The line logger itself: writes time stamp, (at SOURCE) "file:line: ", the text and a line end
// unless the text has one. Texts here already carry their label; the families build them.
void Output(std::string_view text, const std::source_location& where = std::source_location::current());

// The process id as printed in "pid[%d]".
int Pid();

// Waits briefly for a line being written by another task, so an exit does not cut it. Bounded:
// it never blocks an exit on a stuck destination. Registered as the before-exit hook.
void Flush();

// Runs f while no line is written: the lines of other tasks wait until f returns. For a short
// call that must own standard error for a moment; f must not log.
void WithLinesHeld(const std::function<void()>& f);

// Test seam: back to the process-start state (standard error, level 4, no source position).
void ResetForTesting();

namespace detail {

// The configured level; written only by SetLevel and ResetForTesting.
extern std::atomic<LogLevel> g_level;

// Formats the label and message and hands the line to Output. Out of line, so the call site
// only holds the level check and the operand list.
void Emit(LogLevel label, std::string message, const std::source_location& where);

// The format argument of the f forms, carrying the caller's position with it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& s, const std::source_location& where = std::source_location::current())  // NOLINT
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first value of a plain or line form, carrying the caller's position. Only a pointer and
// a converter are stored, so a filtered-out call formats nothing.
struct First {
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, First>)
      First(const T& v, const std::source_location& where = std::source_location::current())  // NOLINT
      : ptr(static_cast<const void*>(&v)), convert(&Convert<T>), where(where) {}
  text::Operand operand() const { return convert(ptr); }

  template <class T>
  static text::Operand Convert(const void* p) {
    return text::ToOperand(*static_cast<const T*>(p));
  }
  const void* ptr;
  text::Operand (*convert)(const void*);
  std::source_location where;
};

template <class... A>
std::string Plain(const First& first, const A&... rest) {
  return text::SprintOperands({first.operand(), text::ToOperand(rest)...});
}
// A message that already ends with a line end keeps just that one.
template <class... A>
std::string Line(const First& first, const A&... rest) {
  std::string s = text::SprintlnOperands({first.operand(), text::ToOperand(rest)...});
  if (s.size() >= 2 && s[s.size() - 2] == '\n') s.pop_back();
  return s;
}

// Shared tail of the Fatal family: the process ends with status 1.
[[noreturn]] void ExitAfterFatal();

}  // namespace detail

// Whether a call at `level` is written under the configured level.
inline bool Enabled(LogLevel level) { return detail::g_level.load(std::memory_order_relaxed) >= level; }

#define BP_LOG_FAMILY_(Name, level)                                                             \
  template <class... A>                                                                         \
  void Name(detail::First first, const A&... rest) {                                            \
    if (!Enabled(level)) return;                                                                \
    detail::Emit(level, detail::Plain(first, rest...), first.where);                            \
  }                                                                                             \
  template <class... A>                                                                         \
  void Name##ln(detail::First first, const A&... rest) {                                        \
    if (!Enabled(level)) return;                                                                \
    detail::Emit(level, detail::Line(first, rest...), first.where);                             \
  }                                                                                             \
  template <class... A>                                                                         \
  void Name##f(detail::Format format, const A&... a) {                                          \
    if (!Enabled(level)) return;                                                                \
    detail::Emit(level, text::SprintfOperands(format.text, {text::ToOperand(a)...}), format.where); \
  }

BP_LOG_FAMILY_(Debug, kDebug)
BP_LOG_FAMILY_(Print, kInfo)
BP_LOG_FAMILY_(Warn, kWarn)
#undef BP_LOG_FAMILY_

// Written at level 1 and above; the process then ends with status 1 whether or not it was.
template <class... A>
[[noreturn]] void Fatal(detail::First first, const A&... rest) {
  if (Enabled(kFatal)) detail::Emit(kFatal, detail::Plain(first, rest...), first.where);
  detail::ExitAfterFatal();
}
template <class... A>
[[noreturn]] void Fatalln(detail::First first, const A&... rest) {
  if (Enabled(kFatal)) detail::Emit(kFatal, detail::Line(first, rest...), first.where);
  detail::ExitAfterFatal();
}
template <class... A>
[[noreturn]] void Fatalf(detail::Format format, const A&... a) {
  if (Enabled(kFatal)) detail::Emit(kFatal, text::SprintfOperands(format.text, {text::ToOperand(a)...}), format.where);
  detail::ExitAfterFatal();
}

// At any level, labelled with that level's name ("ERROR" and "VERBOSE" only come this way).
template <class... A>
void Write(LogLevel level, detail::First first, const A&... rest) {
  if (!Enabled(level)) return;
  detail::Emit(level, detail::Plain(first, rest...), first.where);
}
template <class... A>
void Writeln(LogLevel level, detail::First first, const A&... rest) {
  if (!Enabled(level)) return;
  detail::Emit(level, detail::Line(first, rest...), first.where);
}
template <class... A>
void Writef(LogLevel level, detail::Format format, const A&... a) {
  if (!Enabled(level)) return;
  detail::Emit(level, text::SprintfOperands(format.text, {text::ToOperand(a)...}), format.where);
}

// A stateless handle on the families above, for code that takes a logger (the API client).
struct Logger {
  template <class... A>
  void Debugf(detail::Format f, const A&... a) const {
    log::Debugf(f, a...);
  }
  template <class... A>
  void Printf(detail::Format f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Warnf(detail::Format f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  void Debug(detail::First v, const A&... a) const {
    log::Debug(v, a...);
  }
  template <class... A>
  void Print(detail::First v, const A&... a) const {
    log::Print(v, a...);
  }
  template <class... A>
  void Warn(detail::First v, const A&... a) const {
    log::Warn(v, a...);
  }
  template <class... A>
  void Debugln(detail::First v, const A&... a) const {
    log::Debugln(v, a...);
  }
  template <class... A>
  void Println(detail::First v, const A&... a) const {
    log::Println(v, a...);
  }
  template <class... A>
  void Warnln(detail::First v, const A&... a) const {
    log::Warnln(v, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(detail::Format f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(detail::First v, const A&... a) const {
    log::Fatal(v, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(detail::First v, const A&... a) const {
    log::Fatalln(v, a...);
  }
};

}  // namespace bp::log
