#include "runtime/profiling/profiling.h"

#include <array>
#include <thread>

#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "platform/os/cpu_profiler.h"
#include "platform/os/heap_profiler.h"
#include "runtime/log/log.h"

namespace bp::profiling {
namespace {

constexpr std::array<std::string_view, 6> kTypes = {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"};

// Waits one interval; true when profiling is to end.
bool Wait(const Options& o, Duration interval) {
  // The injected wait takes precedence over stop, which is then looked at after it returns.
  if (o.sleep) {
    o.sleep(interval);
  } else if (o.stop) {
    return o.stop->wait_for(interval);
  } else {
    std::this_thread::sleep_for(interval);
  }
  return o.stop != nullptr && o.stop->closed();
}

void Send(const std::string& type, std::string_view bytes, const Uploader& upload) {
  if (Error e = upload(type, bytes)) {
    log::Warnln("error sending", type, "profile:", text::ForLog(e));
  } else {
    log::Println("sent", type, "profile");
  }
}

// The heap profiler records from its start to the end of Profile, and each interval's end
// sends what is allocated then. It exists only with its allocator loaded into the process.
Error ProfileHeap(const Setting& s, const Uploader& upload, const Options& options) {
  if (!os::HeapProfiler::Available()) {
    return Error::New("prof: heap profiles need the tcmalloc allocator: start the agent with LD_PRELOAD=libtcmalloc.so.4");
  }
  // Its destructor stops the profile and removes its files on every way out; gperftools' line
  // at the start is kept off standard error while the log's lines wait.
  os::HeapProfiler profiler(log::WithLinesHeld);
  if (Error e = profiler.Start()) return Error::New(text::Sprintf("prof: error starting heap profile: %v", e.message()));
  log::Printf("will send %s profile every %v", s.type, s.interval);
  for (;;) {
    if (Wait(options, s.interval)) return {};
    Result<std::string> bytes = profiler.Take();
    if (!bytes.ok()) return Error::New(text::Sprintf("prof: error reading heap profile: %v", bytes.error().message()));
    Send(s.type, *bytes, upload);
  }
}

}  // namespace

Result<Setting> ParseSetting(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = value.find('/', from);
    // "cpu/30s" gives "cpu" and "30s", "cpu" gives one piece and "a/b/c" three. Empty pieces are
    // kept, so "cpu/" passes the count and its empty interval goes to the duration parser.
    parts.push_back(value.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() != 2) return Error::New(text::Sprintf("prof: option '%s' isn't type/duration", value));
  Result<Duration> d = text::ParseDuration(parts[1]);
  if (!d.ok()) return Error::New(text::Sprintf("prof: bad duration in option '%s': %v", value, d.error().message()));
  // A zero or negative interval would send profiles back to back without pause.
  if (*d <= Duration::zero()) {
    return Error::New(text::Sprintf("prof: bad duration in option '%s': interval %v is not positive", value, *d));
  }
  bool known = false;
  for (std::string_view t : kTypes) known = known || t == parts[0];
  if (!known) return Error::New(text::Sprintf("prof: bad profile type in option '%s'", value));
  // The type is copied because parts only points into the caller's text.
  return Setting{std::string(parts[0]), *d};
}

Error Profile(std::string_view value, const Uploader& upload, const Options& options) {
  Result<Setting> s = ParseSetting(value);
  if (!s.ok()) return s.error();
  const std::string& type = s->type;
  if (type == "heap") return ProfileHeap(*s, upload, options);
  if (type != "cpu") return Error::New(text::Sprintf("prof: %s profile not supported by this build", type));

  log::Printf("will send %s profile every %v", type, s->interval);
  // Its destructor stops a running profile on every way out. gperftools' own line at each stop
  // is kept off standard error while the log's lines wait.
  os::CpuProfiler profiler(log::WithLinesHeld);
  for (;;) {
    if (Error e = profiler.Start()) return Error::New(text::Sprintf("prof: error starting CPU profile: %v", e.message()));
    if (Wait(options, s->interval)) return {};
    Result<std::string> bytes = profiler.Stop();
    if (!bytes.ok()) return Error::New(text::Sprintf("prof: error reading CPU profile: %v", bytes.error().message()));
    Send(type, *bytes, upload);
  }
}

void Run(std::string_view value, const Uploader& upload, const Options& options) {
  if (Error e = Profile(value, upload, options)) log::Println(e.message());
}

}  // namespace bp::profiling
