/*
 * Turns a stop signal into a shutdown of bounded length. StartGracefulExit registers the signals,
 * then a detached listener passes each one to HandleSignal. That runs the event sender and the
 * clean-up side by side, waits for both against one deadline, and builds the exit line from the
 * flags they leave in a shared Outcome. A task that is still running at the deadline is not
 * joined; the process exit ends it.
 */
#include "runtime/process/graceful_exit.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>

#include "core/task.h"
#include "core/text/gotext.h"
#include "core/process_exit.h"
#include "platform/http/curl_transport.h"
#include "platform/os/stop_signals.h"
#include "runtime/log/log.h"
#include "runtime/process/panic.h"

namespace bp::process {

void CleanupState::Set(std::string text) {
  SetPrinter([t = std::move(text)] { return t; });
}

void CleanupState::SetPrinter(std::function<std::string()> print) {
  std::lock_guard lk(mu_);
  print_ = std::move(print);
}

std::string CleanupState::Print() const {
  // The printer is copied under the lock but run outside it, so a slow printer does not block Set,
  // and one that calls back into this object does not deadlock.
  std::function<std::string()> p;
  {
    std::lock_guard lk(mu_);
    p = print_;
  }
  if (!p) return "<nil>";
  try {
    return p();
  } catch (...) {
    return "panic";
  }
}

namespace {
std::atomic<bool> g_registered{false};
}  // namespace

void RegisterStandardSignals() {
  // The exchange tests and sets in one step, so of two racing callers just one installs the
  // signals and the other panics.
  if (g_registered.exchange(true)) throw Panic("HandleStandardSignals called twice");
  os::InstallStopSignals();
}

void ListenStandardSignals(const std::function<void(const Signal&)>& handler) {
  for (;;) {
    int n = os::WaitStopSignal();
    handler(Signal{n, os::StopSignalName(n)});
    os::StopSignalHandled();
  }
}

void HandleStandardSignals(const std::function<void(const Signal&)>& handler) {
  RegisterStandardSignals();
  ListenStandardSignals(handler);
}

namespace {

// What the two tasks report; they may outlive the handler (the process is ending), so they
// share it by ownership.
struct Outcome {
  // Guards the four flags below; state has its own lock.
  std::mutex mu;
  std::condition_variable cv;
  bool event_done = false;
  bool cleanup_done = false;
  bool cleanup_result = false;
  bool cleanup_panicked = false;
  CleanupState state;
};

}  // namespace

void HandleSignal(const Signal& sig, const GracefulExit& g) {
  // Taken before the tasks start, so their start-up counts against the limit, and on the steady
  // clock, so a change of the wall clock cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + g.limit;
  auto out = std::make_shared<Outcome>();

  // The message is formatted and the sender copied before the task runs, because a detached task
  // must not depend on the references sig and g.
  StartTask("shutdown-event", [out, send = g.send_event,
               message = text::Sprintf("%s %s stopped: signal received (%s)", g.program, g.version, sig.name)] {
    // The stop cancels every other request; this one is what tells the service we stop.
    http::KeepRequestsThroughCancel keep;
    try {
      if (send) send(message);
    } catch (...) {
      // The sender logs its own failures; a fault here must not hold the exit up.
    }
    std::lock_guard lk(out->mu);
    // Set after a failed send too, so "[event:sent]" means that the sender has finished, not that
    // the event arrived.
    out->event_done = true;
    out->cv.notify_all();
  }).detach();

  if (g.cleanup) {
    StartTask("cleanup", [out, cleanup = g.cleanup, sig] {
      bool result = false;
      bool panicked = false;
      try {
        result = cleanup(sig, out->state);
      } catch (const ExitCalled&) {
        panicked = true;  // only tests replace the exit; the clean-up must not end the process
      } catch (...) {
        std::exception_ptr p = std::current_exception();
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", PanicValue(p), PanicStack(p));
        panicked = true;
      }
      std::lock_guard lk(out->mu);
      out->cleanup_result = result;
      out->cleanup_panicked = panicked;
      out->cleanup_done = true;
      out->cv.notify_all();
    }).detach();
  }

  std::string event_status = "[event:timeout]";
  std::string cleanup_status;
  {
    std::unique_lock lk(out->mu);
    // With a limit of 5.5 s, an event done at 1 s and a clean-up done at 3 s, this returns at 3 s.
    // Without a clean-up the event alone ends the wait.
    out->cv.wait_until(lk, deadline, [&] { return out->event_done && (!g.cleanup || out->cleanup_done); });
    if (out->event_done) event_status = "[event:sent]";
    if (g.cleanup) {
      if (out->cleanup_done) {
        cleanup_status = out->cleanup_panicked ? "[extra:panic]" : out->cleanup_result ? "[extra:clean]" : "[extra:dirty]";
      } else {
        // The printer is the clean-up's own code and may be slow, so it runs without the lock that
        // the tasks need to report.
        lk.unlock();
        cleanup_status = "[extra:timeout:" + out->state.Print() + "]";
      }
    }
  }
  log::Println(g.program, "version", g.version, "exiting on", sig.name, event_status, cleanup_status);
  ExitProcess(0);
}

void StartGracefulExit(GracefulExit g) {
  RegisterStandardSignals();
  StartTask("signals", [g = std::move(g)] {
    // The inner reference to g stays valid because the listener never returns and its closure owns
    // g.
    ListenStandardSignals([&g](const Signal& s) { HandleSignal(s, g); });
  }).detach();
}

}  // namespace bp::process
