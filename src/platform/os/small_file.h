#pragma once
// Reading the operator's small files (option files, credentials files, key files) whole, without
// ever blocking or reading without end: only regular files are read, up to a size limit. A FIFO,
// a device (/dev/zero, /dev/urandom) or a socket is refused at once, as is a file that is, or
// grows while being read, above the limit. Thread-safe; no state.
#include <cstddef>
#include <string>

#include "core/error.h"

namespace bp::os {

// The limit for option and credentials files: far above any real one.
inline constexpr size_t kSmallFileLimit = size_t{1} << 20;

// The error codes of ReadSmallFile, so callers can tell the cases apart:
inline constexpr const char* kOpenFailed = "open";         // "open <path>: <errno text>"
inline constexpr const char* kReadFailed = "read";         // "read <path>: <errno text>" (a directory too)
inline constexpr const char* kNotRegular = "not-regular";  // "read <path>: not a regular file"
inline constexpr const char* kTooLarge = "too-large";      // "read <path>: file is larger than <limit> bytes"

// The whole content of the regular file at `path`, at most `limit` bytes. The open never waits
// (no reader or writer on the other side of a FIFO is needed to fail).
Result<std::string> ReadSmallFile(const std::string& path, size_t limit = kSmallFileLimit);

}  // namespace bp::os
