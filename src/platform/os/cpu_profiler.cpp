/*
 * Captures a CPU profile in memory: Start has gperftools write to an anonymous memory file, and
 * Stop ends the sampling and reads that file back through the kept descriptor. fd_ carries the
 * state between the calls, being non-negative from a successful Start until release() closes it.
 * Stop and the destructor both go through StopQuietly before release().
 */
#include "platform/os/cpu_profiler.h"

#include <errno.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/errno_text.h"
#include "platform/os/stderr_aside.h"

namespace bp::os {
namespace {

bool ProfilerRunning() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

void ProfilerStopWithoutStderr() { WithoutStderr([] { ProfilerStop(); }); }

}  // namespace

CpuProfiler::~CpuProfiler() {
  if (running()) StopQuietly();
  release();
}

void CpuProfiler::StopQuietly() {
  if (exclusive_) {
    exclusive_(ProfilerStopWithoutStderr);
  } else {
    ProfilerStopWithoutStderr();
  }
}

Error CpuProfiler::Start() {
  // running() covers this object; ProfilerRunning() asks gperftools, so a profile begun through
  // another object is refused too.
  if (running() || ProfilerRunning()) return Error::New("a CPU profile is already running in this process");
  int fd = memfd_create("bp-cpu-profile", MFD_CLOEXEC);
  if (fd < 0) return Error::New("memfd_create: " + ErrnoText(errno));
  // The profiler opens the file by name; this name reaches only this process's own descriptor.
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (ProfilerStart(name.c_str()) == 0) {
    ::close(fd);
    return Error::New("the profiler could not start writing to " + name);
  }
  // Set after ProfilerStart has succeeded, so a failed Start leaves running() false and the
  // destructor has nothing to stop.
  fd_ = fd;
  return {};
}

Result<std::string> CpuProfiler::Stop() {
  if (!running()) return Error::New("no CPU profile is running");
  // Writes the rest of the profile and closes the profiler's own descriptor of the file.
  StopQuietly();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Error e = Error::New("reading the CPU profile: " + ErrnoText(errno));
    release();
    return e;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // The offset comes from got, so after a short read the next one goes on where it ended.
    ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::New("reading the CPU profile: " + (n < 0 ? ErrnoText(errno) : std::string("short read")));
      release();
      return e;
    }
    got += static_cast<size_t>(n);
  }
  release();
  return bytes;
}

void CpuProfiler::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace bp::os
