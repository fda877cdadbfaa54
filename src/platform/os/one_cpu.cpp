#include "platform/os/one_cpu.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>

#include <set>
#include <string>

#include "core/chan.h"
#include "platform/os/errno_text.h"

namespace bp::os {

namespace {

// The thread ids of this process now; a thread started meanwhile may be missing.
Result<std::set<pid_t>> Threads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return Error::New("open /proc/self/task: " + ErrnoText(errno));
  std::set<pid_t> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = ::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.insert(static_cast<pid_t>(tid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<int> PinToCurrentCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return Error::New("sched_getcpu: " + ErrnoText(errno));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The calling thread first, so the threads it starts from now on are born pinned.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return Error::New("sched_setaffinity: " + ErrnoText(errno));
  // Then every other thread. A thread started by one not yet pinned shows up in the next pass;
  // a pass that finds no new thread has seen them all, since every thread started after it
  // began has a pinned starter.
  std::set<pid_t> pinned;
  for (bool found = true; found;) {
    found = false;
    auto tids = Threads();
    if (!tids.ok()) return tids.error();
    for (pid_t tid : *tids) {
      if (pinned.count(tid)) continue;
      found = true;
      // A thread that ended meanwhile (ESRCH) needs nothing.
      if (::sched_setaffinity(tid, sizeof one, &one) != 0 && errno != ESRCH)
        return Error::New("sched_setaffinity: " + ErrnoText(errno));
      pinned.insert(tid);
    }
  }
  SetAllowedCpuCount(1);
  return cpu;
}

}  // namespace bp::os
