#pragma once
// Interrupt and terminate requests: a listener that hands each one to a handler on its own task,
// and the agent's graceful exit on top of it, which tells the service that the agent stops, runs
// the orderly stop at the same time, gives both together a time limit, logs one exit line and
// ends the process with status 0. The state holder is the one value shared between the clean-up
// task (which writes it) and the handler (which reads it at the time-out); it has its own lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace bp::process {

struct Signal {
  int number = 0;
  std::string name;  // "interrupt" or "terminated"
};

// The clean-up's marker: what step it is in, printed when the time runs out. Thread-safe.
class CleanupState {
 public:
  // A value whose printed form is `text`.
  void Set(std::string text);
  // A value printed only when read; a printer that throws prints as "panic".
  void SetPrinter(std::function<std::string()> print);
  // "<nil>" while nothing was stored.
  std::string Print() const;

 private:
  mutable std::mutex mu_;
  std::function<std::string()> print_;  // guarded by mu_
};

// Returns true when everything stopped cleanly. May block; must not end the process.
using Cleanup = std::function<bool(const Signal&, CleanupState&)>;
// Sends the shutdown event with the given message and returns once sent or given up.
using ShutdownEventSender = std::function<void(const std::string& message)>;

inline constexpr Duration kGracefulExitLimit = std::chrono::milliseconds(5500);

struct GracefulExit {
  std::string program;
  std::string version;
  ShutdownEventSender send_event;  // empty: the event task finishes at once
  Cleanup cleanup;                 // empty: no clean-up, and the exit line has no clean-up status
  Duration limit = kGracefulExitLimit;
};

// Registers for interrupt and terminate. A second call in the process is a programming error:
// the panic "HandleStandardSignals called twice".
void RegisterStandardSignals();
// Takes each request in turn and calls the handler with it on the caller's task; never returns.
// REQUIRES: RegisterStandardSignals.
[[noreturn]] void ListenStandardSignals(const std::function<void(const Signal&)>& handler);
// Both of the above, on the caller's task.
[[noreturn]] void HandleStandardSignals(const std::function<void(const Signal&)>& handler);

// The graceful exit for one request: event and clean-up tasks, the time limit, the exit line
// "<program> version <version> exiting on <signal> <event status> <clean-up status>", then the
// process exit with status 0 (through ExitProcess, so tests can catch it).
void HandleSignal(const Signal& sig, const GracefulExit& g);

// Registers on the caller's task (so a request after this returns is never fatal), then starts
// the listener task running HandleSignal.
void StartGracefulExit(GracefulExit g);

}  // namespace bp::process
