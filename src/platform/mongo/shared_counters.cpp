/*
 * Rebuilds the driver's per-process counter name from the current pid and unlinks it.
 */
#include "platform/mongo/shared_counters.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace bp::mongo {

void UnlinkSharedCounters() {
  const std::string name = "/mongoc-" + std::to_string(getpid());
  shm_unlink(name.c_str());
}

}  // namespace bp::mongo
