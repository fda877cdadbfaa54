#include "runtime/process/lock.h"

#include <mutex>

#include "platform/os/file_lock.h"
#include "runtime/log/log.h"

namespace bp::process {

namespace {
std::mutex g_mu;
int g_lock_fd = -1;  // guarded by g_mu; the open lock file of this process
}  // namespace

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error e = os::MakeDirectories(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, e.message());
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  Result<int> fd = os::OpenLockFile(path);
  if (!fd.ok()) return fd.error();
  {
    std::lock_guard lk(g_mu);
    // A descriptor kept from an earlier call stays open: closing it would drop its lock.
    g_lock_fd = *fd;
  }
  return os::LockFileNoBlock(*fd);
}

void ReleaseProcessLockForTesting() {
  std::lock_guard lk(g_mu);
  if (g_lock_fd >= 0) os::CloseLockFile(g_lock_fd);
  g_lock_fd = -1;
}

}  // namespace bp::process
