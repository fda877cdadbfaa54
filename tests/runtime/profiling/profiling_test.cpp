// The "profiling" option and the profiling task: which values start it, when profiles go out,
// and that the process's CPU profiler is released on every way out.
#include "runtime/profiling/profiling.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/os/cpu_profiler.h"
#include "platform/os/heap_profiler.h"
#include "runtime/log/log_capture.h"

namespace bp::profiling {
namespace {

using namespace std::chrono_literals;

// The log lines holding `text`, whole.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  // Matches by substring and returns lines without their newline, so callers can check both how
  // often a text was logged and what else its line holds, such as the level.
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Each message is compared whole, because it has to quote the option as given. Wrong shape is
// reported first, then a bad duration, then an unknown type; type names are case-sensitive.
TEST(ProfilingOptionTest, RefusedValues) {
  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      // The duration is checked before the type.
      {"foo/x", "prof: bad duration in option 'foo/x': time: invalid duration \"x\""},
      // A zero or negative interval would upload back to back.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval 0s is not positive"},
      {"heap/-1m", "prof: bad duration in option 'heap/-1m': interval -1m0s is not positive"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"foo/1s", "prof: bad profile type in option 'foo/1s'"},
      {"CPU/1s", "prof: bad profile type in option 'CPU/1s'"},
  };
  for (const auto& c : cases) {
    Result<Setting> s = ParseSetting(c.value);
    // Stops the test if the value was accepted, since the next line reads the error.
    ASSERT_FALSE(s.ok()) << c.value;
    EXPECT_EQ(s.error().message(), c.error) << c.value;
  }
}

// All six type names parse, including the five that the task later refuses to profile. Any
// positive interval will do, down to 1ns, and compound durations add up: 1h30m is 90 minutes.
TEST(ProfilingOptionTest, AcceptedValues) {
  struct Case {
    std::string value;
    std::string type;
    Duration interval;
  };
  const std::vector<Case> cases = {
      {"cpu/30s", "cpu", 30s},          {"heap/1m", "heap", 1min},        {"block/1ns", "block", 1ns},
      {"mutex/1h30m", "mutex", 90min}, {"goroutine/2s", "goroutine", 2s}, {"threadcreate/5m", "threadcreate", 5min},
  };
  for (const auto& c : cases) {
    Result<Setting> s = ParseSetting(c.value);
    ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
    EXPECT_EQ(s->type, c.type);
    EXPECT_EQ(s->interval, c.interval) << c.value;
  }
}

// Values the option accepts but this build cannot profile (heap without its allocator loaded,
// as in this test program), and values it refuses: the task ends at once with the error logged
// at INFO, nothing is uploaded, nothing announced.
TEST(ProfilingTaskTest, EndsAtOnceWithItsErrorLoggedAtInfo) {
  ASSERT_FALSE(os::HeapProfiler::Available()) << "this test program runs without the tcmalloc allocator";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"heap/1m", "prof: heap profiles need the tcmalloc allocator: start the agent with LD_PRELOAD=libtcmalloc.so.4"},
      {"block/1s", "prof: block profile not supported by this build"},
      {"mutex/1s", "prof: mutex profile not supported by this build"},
      {"goroutine/1s", "prof: goroutine profile not supported by this build"},
      {"threadcreate/1s", "prof: threadcreate profile not supported by this build"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval 0s is not positive"},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
  };
  for (const auto& [value, error] : cases) {
    testing::StderrCapture err;
    int uploads = 0;
    int sleeps = 0;
    Options o;
    o.sleep = [&](Duration) { ++sleeps; };
    profiling::Run(value, [&](const std::string&, std::string_view) { return ++uploads, Error(); }, o);
    std::string log = err.Text();
    EXPECT_EQ(uploads + sleeps, 0) << value;
    EXPECT_EQ(log.find("will send"), std::string::npos) << log;
    auto lines = LinesWith(log, error);
    ASSERT_EQ(lines.size(), 1u) << value << "\n" << log;
    EXPECT_NE(lines[0].find("[INFO] "), std::string::npos) << lines[0];
    // The profiler was never started.
    os::CpuProfiler probe;
    EXPECT_FALSE(probe.Start()) << value;
  }
}

TEST(ProfilingTaskTest, FirstProfileOneIntervalAfterStartThenOnePerInterval) {
  ManualClock clock;
  ScopedClock use(&clock);
  // Read after the manual clock is installed and before the task runs; the upload times below are
  // measured from here.
  const SysTime start = clock.Now();
  testing::StderrCapture err;

  Done stop;
  std::vector<Duration> waits;
  struct Upload {
    std::string type;
    SysTime at;
    size_t size;
  };
  std::vector<Upload> uploads;
  Options o;
  // The options hold only a pointer, so stop has to outlive the Profile call.
  o.stop = &stop;
  // Stands in for the wait: it records the interval and moves the manual clock by it, so two
  // minutes of profiling pass without real waiting. Closing stop during the fourth wait is what
  // makes Profile return.
  o.sleep = [&](Duration d) {
    waits.push_back(d);
    clock.Advance(d);
    // The profile being taken during the fourth interval is never sent.
    if (waits.size() == 4) stop.close();
  };
  Error e = Profile(
      "cpu/30s",
      [&](const std::string& type, std::string_view bytes) {
        // The clock moves only in the sleep above, so the recorded time is exactly the end of the
        // interval just profiled.
        uploads.push_back({type, clock.Now(), bytes.size()});
        return Error();
      },
      o);
  EXPECT_FALSE(e) << e.message();

  EXPECT_EQ(waits, std::vector<Duration>(4, 30s));
  // Four waits but three uploads: the profile cut short by the stop is dropped, and Profile still
  // returns no error.
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(uploads[i].type, "cpu");
    // Uploads fall at 30, 60 and 90 s after the start; nothing goes out at 0 s.
    EXPECT_EQ(uploads[i].at, start + (i + 1) * 30s) << "upload " << i;
    EXPECT_GT(uploads[i].size, 0u);
  }
  std::string log = err.Text();
  auto announced = LinesWith(log, "] will send cpu profile every 30s");
  ASSERT_EQ(announced.size(), 1u) << log;
  EXPECT_NE(announced[0].find("[INFO] "), std::string::npos);
  EXPECT_EQ(LinesWith(log, "] sent cpu profile").size(), 3u) << log;
  // An orderly stop must not be logged as a warning either.
  EXPECT_TRUE(LinesWith(log, "[WARN]").empty()) << log;

  // Stopping left no profile running.
  os::CpuProfiler probe;
  EXPECT_FALSE(probe.Start());
}

TEST(ProfilingTaskTest, ProfilerReleasedWhenTheUploadThrows) {
  testing::StderrCapture err;
  Options o;
  o.sleep = [](Duration) {};
  // The exception passes through Profile to the caller, so the release checked below has to happen
  // during unwinding, not on the normal return path.
  EXPECT_THROW(Profile("cpu/1s", [](const std::string&, std::string_view) -> Error { throw std::runtime_error("boom"); },
                       o),
               std::runtime_error);
  os::CpuProfiler probe;
  EXPECT_FALSE(probe.Start());
}

TEST(ProfilingTaskTest, ProfilerAlreadyInUseEndsProfiling) {
  testing::StderrCapture err;
  os::CpuProfiler other;
  // Takes the process's single CPU profiler first, so that the Start inside Profile must fail.
  ASSERT_FALSE(other.Start());
  int sleeps = 0;
  Options o;
  o.sleep = [&](Duration) { ++sleeps; };
  Error e = Profile("cpu/1s", [](const std::string&, std::string_view) { return Error(); }, o);
  EXPECT_EQ(e.message(), "prof: error starting CPU profile: a CPU profile is already running in this process");
  // The failure to start is returned before the first wait, without retrying at the next interval.
  EXPECT_EQ(sleeps, 0);
  // The other holder's profile is untouched.
  EXPECT_TRUE(other.Stop().ok());
}

}  // namespace
}  // namespace bp::profiling
