#include "core/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace bp {
namespace {
std::mutex g_mu;
ExitFunction g_exit;
std::function<void()> g_before;
std::vector<std::function<void()>> g_more;
}  // namespace

void ExitProcess(int code) {
  ExitFunction fn;
  std::function<void()> before;
  std::vector<std::function<void()>> more;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    fn = g_exit;
    before = g_before;
    more = g_more;
  }
  if (before) before();
  for (const auto& hook : more) hook();
  std::fflush(stdout);
  std::fflush(stderr);
  if (fn) {
    fn(code);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips LeakSanitizer's check at exit, so the sanitizer build of the agent would never
  // be checked; memory the running tasks still hold is reachable and not reported. A
  // ThreadSanitizer build has no leak checker: its own _exit hook gives the races' exit status.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

void SetExitFunction(ExitFunction fn) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_exit = std::move(fn);
}

void SetBeforeExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_before = std::move(hook);
}

void AddBeforeExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_more.push_back(std::move(hook));
}

ScopedExitCatcher::ScopedExitCatcher() {
  SetExitFunction([](int code) { throw ExitCalled{code}; });
}
ScopedExitCatcher::~ScopedExitCatcher() { SetExitFunction(nullptr); }

}  // namespace bp
