/*
 * Sets the ignore disposition for SIGPIPE, which all threads share.
 */
#include "platform/os/ignore_sigpipe.h"

#include <signal.h>

namespace bp::os {

void IgnoreSigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace bp::os
