/*
 * Lists, reads, replaces and removes files in a directory that other processes change at the same
 * time. Checks are therefore made on open descriptors rather than on names that could be swapped
 * in between, and a new version is built under a temporary name before one rename makes it
 * visible. Errors carry the operation, the path and the errno text.
 */
#include "platform/os/shared_dir_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os/errno_text.h"

namespace bp::os {

namespace {

// "open /x: no such file or directory", the shape of the agent's other file errors.
Error PathError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

SysTime ModTime(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Closes the descriptor on each return path of ReadSharedDirFile.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty directory adds no slash, so a relative name does not turn into one under the root.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", dir, errno);
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dfd);
    return PathError("open", dir, err);
  }
  // The stream has taken over dfd, so closedir closes both and dfd must not be closed separately.
  // It stays usable for fstatat while the guard lives.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return PathError("readdirent", dir, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Looking the name up relative to dfd stays in the listed directory even if its path is
    // renamed meanwhile.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{e->d_name, ModTime(st)});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC: a stale, longer temporary file must not leave its tail behind our content.
  // O_NOFOLLOW: another writer of the shared directory must not redirect our write elsewhere.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  // The error number arrives as an argument, read before close and unlink can change errno.
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  // The umask must not narrow what the other agents of the family need to read.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Closed explicitly because some file systems report a failed write only here. Setting fd to -1
  // then keeps fail from closing it twice.
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  // The temporary file sits in the same directory, hence normally on the same file system, which
  // rename needs to replace the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + tmp + " " + path + ": " + ErrnoText(err));
  }
  return Error();
}

Result<std::string> ReadSharedDirFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO with no writer from blocking the open; the file type check then turns
  // it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("read", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows during the read is still bounded. With a
    // limit of 5000, a first read of 4096 leaves room for 904 more.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Error::New("read " + path + ": file too large");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error RemoveFile(const std::string& path) {
  // unlink removes a symbolic link itself and leaves its target alone.
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return Error();
}

}  // namespace bp::os
