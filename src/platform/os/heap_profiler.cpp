#include "platform/os/heap_profiler.h"

#include <dlfcn.h>
#include <errno.h>
#include <gperftools/heap-profiler.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/process_exit.h"
#include "platform/os/errno_text.h"
#include "platform/os/stderr_aside.h"

namespace bp::os {
namespace {

namespace fs = std::filesystem;

// The profiler's C entry points, as the running process has them. The header gives only their
// types: nothing here links the allocator.
struct Entries {
  decltype(&::HeapProfilerStart) start = nullptr;
  decltype(&::GetHeapProfile) get = nullptr;
  decltype(&::HeapProfilerStop) stop = nullptr;
  decltype(&::IsHeapProfilerRunning) running = nullptr;
};

template <class F>
F Lookup(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// Looked up once: a preloaded allocator is in the process from its start, or never.
const Entries* Find() {
  static const Entries found = [] {
    Entries e;
    e.start = Lookup<decltype(e.start)>("HeapProfilerStart");
    e.get = Lookup<decltype(e.get)>("GetHeapProfile");
    e.stop = Lookup<decltype(e.stop)>("HeapProfilerStop");
    e.running = Lookup<decltype(e.running)>("IsHeapProfilerRunning");
    return e;
  }();
  return found.start && found.get && found.stop && found.running ? &found : nullptr;
}

// The directory of the profile that runs now ("" when none), for the hook at the process's
// exit. Held over every call into the profiler, so the exit never removes the directory under
// a take or a start.
std::timed_mutex g_mu;
std::string g_live;
std::once_flag g_hook_once;

void EmptyDir(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void RemoveDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Before the process ends: a running profile is stopped (a normal exit would otherwise dump it
// into the directory) and its directory removed. Exit hooks must not block: a take that holds
// the lock for longer than this leaves the directory behind.
void StopAtExit() {
  std::unique_lock<std::timed_mutex> lock(g_mu, std::chrono::milliseconds(200));
  if (!lock.owns_lock() || g_live.empty()) return;
  if (const Entries* e = Find()) e->stop();
  RemoveDir(g_live);
  g_live.clear();
}

Result<std::string> MakePrivateDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string path = (base / "bp-heap-profile-XXXXXX").string();
  // mkdtemp makes it with mode 0700 under a name nobody could have prepared.
  if (::mkdtemp(path.data()) == nullptr) {
    return Error::New("making the heap profile's directory in " + base.string() + ": " + ErrnoText(errno));
  }
  return path;
}

}  // namespace

bool HeapProfiler::Available() { return Find() != nullptr; }

HeapProfiler::~HeapProfiler() { Stop(); }

Error HeapProfiler::Start() {
  const Entries* e = Find();
  if (e == nullptr) return Error::New("the heap profiler is not in this process (its allocator, libtcmalloc, is not loaded)");
  if (running() || e->running() != 0) return Error::New("a heap profile is already running in this process");
  Result<std::string> dir = MakePrivateDir();
  if (!dir.ok()) return dir.error();
  // The profiler copies the prefix; its dumps are named "<prefix>.NNNN.heap".
  const std::string prefix = *dir + "/heap";
  std::call_once(g_hook_once, [] { AddBeforeExitHook(&StopAtExit); });
  {
    std::lock_guard<std::timed_mutex> lock(g_mu);
    auto start = [&] { WithoutStderr([&] { e->start(prefix.c_str()); }); };
    if (exclusive_) {
      exclusive_(start);
    } else {
      start();
    }
    g_live = *dir;
  }
  dir_ = *dir;
  return {};
}

Result<std::string> HeapProfiler::Take() {
  if (!running()) return Error::New("no heap profile is running");
  std::lock_guard<std::timed_mutex> lock(g_mu);
  const Entries* e = Find();
  if (g_live != dir_ || e->running() == 0) return Error::New("the heap profile was stopped");
  char* text = e->get();
  if (text == nullptr) return Error::New("the heap profiler returned no profile");
  std::string bytes(text);
  // The profile was allocated by the profiler's allocator, which is this process's malloc.
  ::free(text);
  EmptyDir(dir_);
  return bytes;
}

void HeapProfiler::Stop() {
  if (!running()) return;
  {
    std::lock_guard<std::timed_mutex> lock(g_mu);
    // Otherwise the exit's hook has stopped it already.
    if (g_live == dir_) {
      Find()->stop();
      g_live.clear();
    }
  }
  RemoveDir(dir_);
  dir_.clear();
}

}  // namespace bp::os
