/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, so that ordinary code can block for them in poll
 * instead of acting inside a signal handler. The handler claims g_pending before it writes,
 * WaitStopSignal reads the byte without giving up that claim, and StopSignalHandled gives it up.
 * The pipe has to exist before the handlers are registered, since they write to it.
 */
#include "platform/os/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace bp::os {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_pending{false};
std::atomic<bool> g_installed{false};

void OnStopSignal(int signo) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  bool expected = false;
  if (g_pending.compare_exchange_strong(expected, true)) {
    unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe cannot happen: at most one byte is ever unread.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

bool InstallStopSignals() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (g_installed.load()) return false;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  g_installed.store(true);
  return true;
}

int WaitStopSignal() {
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno != EINTR) return SIGTERM;  // cannot wait any more: treat as a stop request
    if (rc <= 0) continue;
    unsigned char b;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) return b;
  }
}

void StopSignalHandled() { g_pending.store(false); }

const char* StopSignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default: {
      // The text is valid until the same thread names another unlisted signal.
      static thread_local std::string text;
      text = "signal " + std::to_string(signo);
      return text.c_str();
    }
  }
}

}  // namespace bp::os
