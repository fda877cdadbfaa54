/*
 * Retries interrupted calls, so a signal is never mistaken for a failed open or a held lock. The
 * lock lasts as long as the descriptor stays open.
 */
#include "platform/os/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/errno_text.h"

namespace bp::os {

Result<int> OpenLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  return fd;
}

void CloseLockFile(int fd) { ::close(fd); }

Error LockFileNoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Every other failure gets this same text, not only a lock held elsewhere.
  if (rc != 0) return Error::New("Cannot lock file");
  return {};
}

Error MakeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  // Walk the path, creating each missing element; an element that exists must be a directory.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" when no slash
    // is left.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a directory is in the way, so "not a directory" is reported.
    if (err == EEXIST) err = ENOTDIR;
    return Error::New("mkdir " + part + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace bp::os
