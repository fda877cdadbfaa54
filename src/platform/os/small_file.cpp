#include "platform/os/small_file.h"

#include "platform/os/errno_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bp::os {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Error::Coded(kOpenFailed, "open " + path + ": " + ErrnoText(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error::Coded(kReadFailed, "read " + path + ": " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return Error::Coded(kReadFailed, "read " + path + ": " + ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error::Coded(kNotRegular, "read " + path + ": not a regular file");
  const std::string too_large = "read " + path + ": file is larger than " + std::to_string(limit) + " bytes";
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limit) return Error::Coded(kTooLarge, too_large);

  // Files whose size the system does not know (st_size 0, as in /proc) are read too, but never
  // past the limit: one byte more than it tells the file is too large.
  std::string content;
  char buf[65536];
  while (true) {
    const size_t want = std::min(sizeof buf, limit + 1 - content.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Coded(kReadFailed, "read " + path + ": " + ErrnoText(errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > limit) return Error::Coded(kTooLarge, too_large);
  }
  return content;
}

}  // namespace bp::os
