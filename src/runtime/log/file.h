#pragma once
// The log file: appends to one path, renames it to a time-stamped backup when the next write
// would pass the size limit, keeps at most a given number of backups, and reopens the path when
// the file disappears under the running process. No lock of its own: the line logger serialises
// every call (one writer per path per process).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/os/append_file.h"

namespace bp::log {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 or less never rotates
  int MaxBackups = 0;   // 0 or less keeps every backup
};

// A backup found beside the log file: its name (no directory), time stamp "YYYYMMDD.HHMM"
// (UTC) and sequence number within that minute (0 for the first).
struct Backup {
  std::string name;
  std::string stamp;
  uint64_t seq = 0;
};

class Writer {
 public:
  // Opens (creating with mode 0640) the file at once; an open error is returned as is.
  static Result<std::unique_ptr<Writer>> New(std::string path, Options options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the bytes in one write after rotating or reopening as needed. On an error nothing
  // is written and the next call tries again.
  Result<size_t> Write(std::string_view bytes);

  // The backups beside the file, newest first (greater stamp, then greater sequence number).
  std::vector<Backup> ListBackups() const;

 private:
  Writer(std::string path, Options options);
  Error Prepare(size_t n);
  void Rotate();

  std::string path_;
  std::string dir_;   // directory part, "." when the path has none
  std::string base_;  // file name without the directory
  Options options_;
  std::unique_ptr<os::AppendFile> file_;  // none until opened, and between a rotation and the reopen
  bool have_last_ = false;  // whether last_ has been learnt (from disk or a rotation)
  Backup last_;
};

}  // namespace bp::log
