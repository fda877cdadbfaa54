#include "runtime/process/fatal.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/task.h"
#include "core/process_exit.h"
#include "runtime/process/panic.h"

namespace bp::process {
namespace {

std::atomic<int64_t> g_watchdog_ns{std::chrono::duration_cast<Duration>(std::chrono::seconds(5)).count()};

// Ends the process with `status` once the delay has passed, unless the fatal call unwound
// first (only a test's exit function returns that way; in production the process is gone).
class Watchdog {
 public:
  explicit Watchdog(int status) : state_(std::make_shared<State>()) {
    Duration delay(g_watchdog_ns.load());
    try {
      thread_ = StartTask("fatal-watchdog", [state = state_, status, delay] {
        {
          std::unique_lock<std::mutex> lock(state->mu);
          if (state->cv.wait_for(lock, delay, [&] { return state->cancelled; })) return;
        }
        try {
          ExitProcess(status);
        } catch (...) {
          // A test's exit function throws to unwind its caller; here there is nothing to unwind.
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the exit goes ahead without its guard.
    }
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->cancelled = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
  Task thread_;
};

[[noreturn]] void EndWithWatchdog(int status, const std::string* message, const std::source_location& where) {
  Watchdog watchdog(status);
  if (message) {
    // Fatal lines carry the process id at every level.
    std::string text = "[FATAL] pid[" + std::to_string(log::Pid()) + "] ";
    text += *message;
    try {
      log::Output(text, where);
    } catch (...) {
      // Whatever went wrong with the line, the process still ends with its status.
    }
  }
  ExitProcess(status);
  std::abort();  // only an exit function that returns gets here
}

}  // namespace

void SetFatalWatchdogDelay(Duration d) { g_watchdog_ns.store(d.count()); }

namespace detail {
void FatalExit(int status, const std::string* message, const std::source_location& where) {
  EndWithWatchdog(status, message, where);
}
}  // namespace detail

void CatchPanic() {
  std::exception_ptr p = std::current_exception();
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const ExitCalled&) {
    throw;
  } catch (...) {
  }
  if (!log::Enabled(log::kFatal)) detail::FatalExit(kPanicExitStatus, nullptr, std::source_location::current());
  const std::string message = text::Sprintln("PANIC:", PanicValue(p), PanicStack(p));
  detail::FatalExit(kPanicExitStatus, &message, std::source_location::current());
}

}  // namespace bp::process
