#pragma once
// gperftools' heap profiler, which lives in its allocator (libtcmalloc). The agent does not link
// that allocator, which would cost every agent memory for a profile taken only to diagnose it:
// the profiler is there when the process was started with the allocator preloaded
// (LD_PRELOAD=libtcmalloc.so.4), and its C entry points are looked up in the running process.
//
// From its start the profiler records every allocation with its call stack (no sampling), and
// the profile is gperftools' text heap profile ("heap profile: ..."), which google-pprof reads.
// It is process-wide: one heap profile at a time for the whole process. The object is used by
// one task at a time.
//
// gperftools writes a line of its own to standard error at the start ("Starting tracking the
// heap"); the start points descriptor 2 at /dev/null for that call, inside the caller's hook,
// as the CPU profiler's stop does. The profiler also dumps files named after the prefix it is
// given, past its thresholds (by default each GiB allocated and each 100 MiB rise of the in-use
// high-water mark: HEAP_PROFILE_ALLOCATION_INTERVAL and HEAP_PROFILE_INUSE_INTERVAL, read from
// the environment when the process starts) and at a normal exit. The prefix lies in a private
// directory (mode 0700) made for the profile under $TMPDIR or /tmp, emptied at every take and
// removed at the stop and before the process ends (ExitProcess). A threshold's dump happens
// inside whichever thread allocates, so its line ("Dumping heap profile to ...") cannot be kept
// off standard error; those two variables set to 0 turn the dumps off.
#include <functional>
#include <string>

#include "core/error.h"

namespace bp::os {

class HeapProfiler {
 public:
  // Runs its argument while nothing else of the process writes to standard error.
  using Exclusive = std::function<void(const std::function<void()>&)>;
  // True when the process has the heap profiler's entry points (the allocator is loaded).
  static bool Available();

  // exclusive: empty silences the start without holding anyone (a line written meanwhile to
  // standard error is lost).
  explicit HeapProfiler(Exclusive exclusive = nullptr) : exclusive_(std::move(exclusive)) {}
  // Stops a profile that is still running and removes its directory.
  ~HeapProfiler();
  HeapProfiler(const HeapProfiler&) = delete;
  HeapProfiler& operator=(const HeapProfiler&) = delete;

  // Starts recording, with the dump prefix in a new private directory. Fails when the profiler
  // is not in the process, a heap profile is already running (through this object, another one
  // or gperftools' own HEAPPROFILE variable), or the directory cannot be made.
  Error Start();
  // The profile of what is allocated and not freed now, with the totals since the start; the
  // dumps written since the last take are removed. Fails when this object has no profile
  // running, or the profile was stopped at the process's exit.
  Result<std::string> Take();
  // Stops recording and removes the directory; nothing when no profile runs.
  void Stop();
  bool running() const { return !dir_.empty(); }
  // The running profile's directory ("" when none).
  const std::string& dir() const { return dir_; }

 private:
  Exclusive exclusive_;
  std::string dir_;
};

}  // namespace bp::os
