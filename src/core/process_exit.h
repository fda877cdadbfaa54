#pragma once
// Every end of the process goes through ExitProcess, so that final log lines are flushed and
// tests can catch an exit instead of losing the test program.
#include <functional>

namespace bp {

using ExitFunction = std::function<void(int code)>;

// Runs the before-exit hooks (log flush), then the exit function: `_exit(code)` unless a test
// replaced it. Never runs static destructors: other tasks may still be running.
void ExitProcess(int code);

// Replaces the exit function; an empty function restores `_exit`. A test's function usually
// records the code and throws, so the caller's stack unwinds instead of ending the process.
void SetExitFunction(ExitFunction fn);

// A hook run before every exit (the logger registers its flush here). Hooks must not block.
void SetBeforeExitHook(std::function<void()> hook);
// Further hooks, run after that one in the order added: what must not outlive the process
// (files that only the running process uses). They are never removed, so they check for
// themselves whether there is still something to do.
void AddBeforeExitHook(std::function<void()> hook);

// Thrown by exit functions that tests install with ScopedExitCatcher.
struct ExitCalled {
  int code;
};

// Makes ExitProcess throw ExitCalled for the life of a scope (tests).
class ScopedExitCatcher {
 public:
  ScopedExitCatcher();
  ~ScopedExitCatcher();
  ScopedExitCatcher(const ScopedExitCatcher&) = delete;
  ScopedExitCatcher& operator=(const ScopedExitCatcher&) = delete;
};

}  // namespace bp
