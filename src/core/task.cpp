/*
 * Starts each task on its own std::thread, which first names itself and then runs the body through
 * the process-wide guard held in an atomic.
 */
#include "core/task.h"

#include <pthread.h>

#include <atomic>

namespace bp {
namespace {

void RunPlain(const std::function<void()>& body) { body(); }
std::atomic<TaskGuard> g_guard{RunPlain};

}  // namespace

Task& Task::operator=(Task&& o) noexcept {
  // Assigning over a joinable std::thread calls std::terminate, so the old thread is let go first.
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(o.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

Task StartTask(std::string name, std::function<void()> body) {
  Task t;
  // Read on the starting thread: a guard set later does not affect this task.
  TaskGuard guard = g_guard.load();
  t.thread_ = std::thread([name = std::move(name), body = std::move(body), guard] {
    NameThisThread(name);
    guard(body);
  });
  return t;
}

void NameThisThread(std::string_view name) {
  // The kernel keeps 15 bytes and a NUL; a longer name would be refused whole.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Null restores the plain guard, so the stored pointer can be called unchecked.
void SetTaskGuard(TaskGuard guard) { g_guard.store(guard ? guard : RunPlain); }

}  // namespace bp
