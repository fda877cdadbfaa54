#pragma once
// The one place that starts a thread. Every thread of the agent is a named task, and every task
// body runs inside the guard the process installs once at its start (the panic catcher), so a
// task that throws ends the process with the panic line rather than an abort.
//
// Threading: `SetTaskGuard` is called once before the first task starts; `StartTask` is
// thread-safe afterwards.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bp {

// A started task. Its end is normally awaited through channels; a handle that is still joinable
// when it goes away is detached, never a terminate.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept;
  ~Task();
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  friend Task StartTask(std::string name, std::function<void()> body);
  std::thread thread_;
};

// Starts `body` on a thread of its own named `name` (its first 15 bytes show in ps and gdb).
Task StartTask(std::string name, std::function<void()> body);

// Renames the calling thread (its first 15 bytes show in ps and gdb), for a task body that
// wants a name other than its task's.
void NameThisThread(std::string_view name);

// What runs around every task body started from now on; the default only runs the body.
using TaskGuard = void (*)(const std::function<void()>& body);
void SetTaskGuard(TaskGuard guard);

}  // namespace bp
