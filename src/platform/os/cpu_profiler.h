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
#include <string>

#include "core/error.h"

namespace bp::os {

class CpuProfiler {
 public:
  CpuProfiler() = default;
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
  int fd_ = -1;  // the memory file of the running profile, or -1
};

}  // namespace bp::os
