/*
 * Keeps one descriptor open in append mode from Open to the destructor, so each write lands at the
 * current end of the file. Failures become text through PathError or, for a rename, both paths.
 */
#include "platform/os/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/errno_text.h"

namespace bp::os {

namespace {

Error PathError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<AppendFile>(new AppendFile(path, fd));
}

AppendFile::~AppendFile() { ::close(fd_); }

Error AppendFile::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // After a short write of 4 out of 10 bytes, the next call asks for the 6 from offset 4.
    ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
  return Error();
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  // Any stat failure gives no size, not just a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New("rename " + from + " " + to + ": " + ErrnoText(errno));
  }
  return Error();
}

}  // namespace bp::os
