/*
 * Runs a callback while descriptor 2 points at /dev/null, then points it back.
 */
#include "platform/os/stderr_aside.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace bp::os {

void WithoutStderr(const std::function<void()>& f) {
  // The copy gets number 3 or higher, so it stays off the standard descriptors.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool aside = saved >= 0 && null >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  f();
  if (aside) {
    while (::dup2(saved, STDERR_FILENO) < 0 && errno == EINTR) {
    }
  }
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
}

}  // namespace bp::os
