#include "runtime/log/log.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/process_exit.h"
#include "platform/os/process_io.h"
#include "runtime/process/panic.h"

namespace bp::log {
namespace detail {
std::atomic<LogLevel> g_level{kInfo};
}  // namespace detail

namespace {

constexpr std::array<std::string_view, 8> kNames = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                    "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::mutex g_level_mu;  // serialises SetLevel; readers use the atomics only
std::atomic<bool> g_source{false};

// The line logger: guards the destination and every write to it, rotation included.
std::timed_mutex g_line_mu;
std::unique_ptr<log::Writer> g_file;  // GUARDED_BY(g_line_mu); none: standard error

std::once_flag g_hook_once;

// A failed write loses the line; the next one tries again.
void WriteStderr(std::string_view s) { os::WriteStderr(s); }

void AppendTimestamp(std::string* out) {
  std::time_t secs = SysClock::to_time_t(Now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  out->append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  if (level < 0 || level >= static_cast<LogLevel>(kNames.size())) {
    throw process::Panic("log level " + std::to_string(level) + " has no name");
  }
  return kNames[static_cast<size_t>(level)];
}

void SetLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(g_level_mu);
  if (level < kDisabled) level = kDisabled;
  if (level >= kSource) {
    g_source.store(true, std::memory_order_relaxed);
    level = kDebug;
  } else {
    g_source.store(false, std::memory_order_relaxed);
  }
  detail::g_level.store(level, std::memory_order_relaxed);
}

LogLevel Level() { return detail::g_level.load(std::memory_order_relaxed); }

Error UseLogfile(const std::string& path, std::optional<log::Options> options) {
  auto w = log::Writer::New(path, options.value_or(log::Options{}));
  if (!w.ok()) return w.error();
  std::lock_guard<std::timed_mutex> lock(g_line_mu);
  g_file = std::move(*w);
  return Error();
}

int Pid() {
  static const int pid = os::ProcessId();
  return pid;
}

void Output(std::string_view text, const std::source_location& where) {
  std::call_once(g_hook_once, [] { SetBeforeExitHook(&Flush); });
  std::string line;
  line.reserve(text.size() + 64);
  std::lock_guard<std::timed_mutex> lock(g_line_mu);
  AppendTimestamp(&line);
  if (g_source.load(std::memory_order_relaxed)) {
    std::string_view file = where.file_name();
    size_t slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file);
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line.append(text);
  if (line.back() != '\n') line += '\n';
  if (g_file) {
    (void)g_file->Write(line);
  } else {
    WriteStderr(line);
  }
}

void Flush() {
  // Lines go out in one write each, so nothing is buffered here; waiting for the lock lets a
  // line in progress on another task finish. A destination stuck for longer is given up on.
  // The deadline is on the wall clock: that wait is pthread_mutex_timedlock, which
  // ThreadSanitizer follows, where a steady one is pthread_mutex_clocklock, which it does not (the
  // unlock then looks like one of an unlocked mutex). A clock step only moves this one deadline.
  if (g_line_mu.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(200))) g_line_mu.unlock();
}

void WithLinesHeld(const std::function<void()>& f) {
  std::lock_guard<std::timed_mutex> lock(g_line_mu);
  f();
}

void ResetForTesting() {
  {
    std::lock_guard<std::timed_mutex> lock(g_line_mu);
    g_file.reset();
  }
  SetLevel(kInfo);
}

namespace detail {

void Emit(LogLevel label, std::string message, const std::source_location& where) {
  std::string text;
  std::string_view name = LevelName(label);
  text.reserve(message.size() + 32);
  text += '[';
  text.append(name);
  text += "] ";
  if (Level() >= kInfo) {
    text += "pid[";
    text += std::to_string(Pid());
    text += "] ";
  }
  text += message;
  Output(text, where);
}

void ExitAfterFatal() {
  ExitProcess(1);
  std::abort();  // only an exit function that returns gets here
}

}  // namespace detail
}  // namespace bp::log
