#pragma once
// File operations for a directory shared with other writers (the fault files that agents on one
// host exchange). Since others can write to the directory, nothing here follows a symbolic link
// at the final path component. Stateless and thread-safe.
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace bp::os {

struct DirEntry {
  std::string name;
  SysTime modified;
};

// The entries of `dir` (without "." and "..") in ascending name order, each with its own
// modification time (a symbolic link's, not its target's). Entries that vanish while being
// listed are left out.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Writes `content` to `path` + ".tmp" (created with `mode`, truncated when it exists, never through
// a symbolic link), then renames it over `path`, so `path` only ever holds a complete file.
// On failure the temporary file is removed and `path` is left as it was.
Error WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// The content of a regular file, refusing symbolic links and anything larger than `max_bytes`.
// Unlike ReadSmallFile (small_file.h), a link at the last component is refused ("open <path>:
// too many levels of symbolic links"), a directory is "read <path>: not a regular file" and an
// oversized file "read <path>: file too large".
Result<std::string> ReadSharedDirFile(const std::string& path, size_t max_bytes);

Error RemoveFile(const std::string& path);

// `dir` joined with `name` by exactly one '/'.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace bp::os
