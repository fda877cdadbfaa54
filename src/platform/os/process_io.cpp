/*
 * Goes straight to the system calls, with WriteAll as the shared loop behind both output
 * functions.
 */
#include "platform/os/process_io.h"

#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace bp::os {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t r = ::write(fd, text.data(), text.size());
    if (r < 0 && errno == EINTR) continue;
    // A zero count stops as well, since retrying without progress could spin forever.
    if (r <= 0) return;
    text.remove_prefix(static_cast<size_t>(r));
  }
}

}  // namespace

int ProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  // environ itself may be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace bp::os
