#pragma once
// An exclusive, non-waiting lock on a whole file that the operating system releases when the
// process ends (flock on its own open file description, so two opens conflict even inside one
// process). Safe from any thread; the descriptors are the caller's.
#include <string>

#include "core/error.h"

namespace bp::os {

// Opens `path` for reading, creating it with mode 0400 when missing, close-on-exec so that a
// child process never inherits the lock. The open error's text names the path.
Result<int> OpenLockFile(const std::string& path);

// Takes the lock without waiting: "Cannot lock file" when another open description holds it.
Error LockFileNoBlock(int fd);

// Closes a descriptor from OpenLockFile, which drops its lock.
void CloseLockFile(int fd);

// Creates `dir` and its missing parents with mode 0755 (as the umask allows).
Error MakeDirectories(const std::string& dir);

}  // namespace bp::os
