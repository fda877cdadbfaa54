#pragma once
// Self-profiling: the hidden option "profiling" ("<type>/<interval>", e.g. "cpu/30s") makes the
// agent take one kind of profile of its own process every interval and upload each one.
//
// Six types are accepted by the option: "cpu", "heap", "block", "mutex", "goroutine" and
// "threadcreate". "cpu" is gperftools' CPU profiler (its own binary format). "heap" is
// gperftools' heap profiler (its text format), which lives in its allocator: the agent does not
// link it, so "heap" works only when the agent was started with libtcmalloc preloaded, and
// otherwise ends profiling at its start with an error that says so. That profiler records every
// allocation: it has no sampling rate to set, and none is changed or restored. The other four
// have no counterpart in this platform's profilers and end profiling at its start with "prof:
// <type> profile not supported by this build".
//
// One profiling task per process: the profiler it drives is process-wide.
#include <functional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"

namespace bp::profiling {

inline constexpr std::string_view kTaskName = "profiling";

struct Setting {
  std::string type;
  Duration interval{};
};

// Checks the option value, in this order: exactly one "/" ("prof: option '%s' isn't
// type/duration"), an interval that parses and is greater than zero ("prof: bad duration in
// option '%s': %v"), one of the six types ("prof: bad profile type in option '%s'"). Every text
// names the whole value.
Result<Setting> ParseSetting(std::string_view value);

// Uploads one profile of `type`; the agent binds it to the service's profile endpoint for its
// host and name. Called on the profiling task only.
using Uploader = std::function<Error(const std::string& type, std::string_view bytes)>;

struct Options {
  // Closed to end profiling (the running profile is stopped and not sent); nullptr: never.
  Done* stop = nullptr;
  // Waits for one interval; empty: a real wait, cut short when `stop` closes. A test's wait
  // moves its clock instead.
  std::function<void(Duration)> sleep;
};

// Profiles for the life of the process, or until `stop` closes (then returns no error): logs
// "will send %s profile every %v", then each interval takes one profile and uploads it, logging
// "sent <type> profile" at INFO or "error sending <type> profile: <err>" as a warning. A failed
// upload is not repeated; the next interval starts at once, so the first profile goes out one
// interval after the start and one follows every interval. Returns the parse errors above, the
// "not supported by this build" refusal, "prof: heap profiles need the tcmalloc allocator:
// start the agent with LD_PRELOAD=libtcmalloc.so.4", "prof: error starting CPU profile: %v",
// "prof: error reading CPU profile: %v" and the same two for the heap profile. The profiler is
// stopped on every way out.
Error Profile(std::string_view value, const Uploader& upload, const Options& options = {});

// The task as the agent starts it when "profiling" is not empty: Profile, whose returned error
// is logged at INFO; the agent goes on without profiling.
void Run(std::string_view value, const Uploader& upload, const Options& options = {});

}  // namespace bp::profiling
