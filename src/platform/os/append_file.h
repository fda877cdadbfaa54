#pragma once
// A file the process only ever appends to (its log file), and the path operations that rotate
// one: its size, a rename. One AppendFile belongs to one caller at a time; the functions are
// stateless and thread-safe.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::os {

class AppendFile {
 public:
  // Opens `path` write-only in append mode, creating it with `mode` (as the umask allows) when
  // missing, close-on-exec. The error is "open <path>: <errno text>".
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, mode_t mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `bytes`: one write appends as a whole, a rare short write or an interrupted
  // one is continued. The error is "write <path>: <errno text>" (part may have been written).
  Error Write(std::string_view bytes);

 private:
  AppendFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The size in bytes of the file at `path` (through a symbolic link); none when there is no
// such file any more or it cannot be looked at.
std::optional<int64_t> FileSize(const std::string& path);

// Renames `from` to `to`, replacing `to`: "rename <from> <to>: <errno text>".
Error RenameFile(const std::string& from, const std::string& to);

}  // namespace bp::os
