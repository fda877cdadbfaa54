#include "core/task.h"

#include <pthread.h>

#include <atomic>

namespace bp {
namespace {

void RunPlain(const std::function<void()>& body) { body(); }
std::atomic<TaskGuard> g_guard{RunPlain};

}  // namespace

Task& Task::operator=(Task&& o) noexcept {
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(o.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

Task StartTask(std::string name, std::function<void()> body) {
  Task t;
  TaskGuard guard = g_guard.load();
  t.thread_ = std::thread([name = std::move(name), body = std::move(body), guard] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    guard(body);
  });
  return t;
}

void SetTaskGuard(TaskGuard guard) { g_guard.store(guard ? guard : RunPlain); }

}  // namespace bp
