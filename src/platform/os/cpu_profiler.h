#pragma once
// The process's CPU profiler (gperftools' sampling profiler, driven by SIGPROF with
// ITIMER_PROF). The profile is gperftools' own binary CPU profile format, written into an
// anonymous memory file that no other process can name, so nothing reaches the file system and
// nothing is left behind when the process ends mid-profile.
//
// The profiler is process-wide: one profile at a time for the whole process. The object is
// used by one task at a time; separate objects exclude each other through the profiler itself.
// While a profile runs, SIGPROF interrupts every thread that uses the processor, so blocking
// calls elsewhere must retry on EINTR.
//
// gperftools writes one line of its own ("PROFILE: interrupts/evictions/bytes = ...") to
// standard error at every stop, and no setting silences it. The stop points descriptor 2 at
// /dev/null for that call, inside the caller's hook, where the process's own writers to
// standard error are held, so none of their lines is lost meanwhile.
#include <functional>
#include <string>

#include "core/error.h"

namespace bp::os {

class CpuProfiler {
 public:
  // Runs its argument while nothing else of the process writes to standard error.
  using Exclusive = std::function<void(const std::function<void()>&)>;
  // exclusive: empty silences the stop without holding anyone (a line written meanwhile to
  // standard error is lost).
  explicit CpuProfiler(Exclusive exclusive = nullptr) : exclusive_(std::move(exclusive)) {}
  // Stops a profile that is still running and releases its memory file.
  ~CpuProfiler();
  CpuProfiler(const CpuProfiler&) = delete;
  CpuProfiler& operator=(const CpuProfiler&) = delete;

  // Starts profiling into a new, empty memory file. Fails when a profile is already running
  // (through this object or any other) or the memory file cannot be made.
  Error Start();
  // Stops profiling and returns the complete profile's bytes; the memory file is released.
  // Fails when this object has no profile running.
  Result<std::string> Stop();
  bool running() const { return fd_ >= 0; }

 private:
  void release();
  // gperftools' ProfilerStop with its line to standard error sent nowhere.
  void StopQuietly();
  Exclusive exclusive_;
  int fd_ = -1;  // the memory file of the running profile, or -1
};

}  // namespace bp::os
