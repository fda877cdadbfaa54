/*
 * Start-up options are checked here with tables of inputs and expected results: query IDs, the
 * allow list built from them, sample lengths, a credentials path and the size ticker's period. The
 * allow list's warning carries the same error text that parseQueryID returns. The death test at
 * the end runs a task that keeps throwing and checks the process's last line and exit status.
 */
#include "agent/entry/startup_settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/log/log_capture.h"
#include "runtime/process/tasks.h"

namespace bp::entry {
namespace {

TEST(ParseQueryID, DecimalFirstUnlessSixteenCharacters) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t id;
  };
  // Sixteen characters are read as hex first, so 0000000000000010 is 16 and not 10. Other lengths
  // are tried as decimal first and as hex when that fails: 42 stays 42, ff becomes 255.
  // 18446744073709551616 is one above UINT64_MAX, and its twenty digits do not fit 64 bits as hex
  // either.
  for (const Case& c : {Case{"1", true, 1}, Case{"42", true, 42}, Case{"0000000000000010", true, 16},
                        Case{"18446744073709551615", true, UINT64_MAX}, Case{"ff", true, 255}, Case{"0", true, 0},
                        Case{"1a2b3c4d5e6f7a8b", true, 0x1a2b3c4d5e6f7a8bULL}, Case{"1,2", false, 0}, Case{"", false, 0},
                        Case{"xyz", false, 0}, Case{"18446744073709551616", false, 0}}) {
    SCOPED_TRACE(c.text);
    Result<uint64_t> r = parseQueryID(c.text);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.id);
    }
  }
  EXPECT_EQ(parseQueryID("1,2").error().message(), "strconv.ParseUint: parsing \"1,2\": invalid syntax");
}

TEST(SampleTextWhitelist, SplitsAtCommaBlankAndStopsAtTheFirstBadPiece) {
  {
    SampleTextAllowList allow;
    ApplySampleTextWhitelist("1, 2", allow);
    EXPECT_TRUE(allow.Get(1));
    EXPECT_TRUE(allow.Get(2));
  }
  {
    testing::LogCapture capture(log::kInfo);
    SampleTextAllowList allow;
    // With no blank after the comma the text is a single piece, which is no number: neither ID is
    // added and the warning quotes the whole piece.
    ApplySampleTextWhitelist("1,2", allow);
    EXPECT_FALSE(allow.Get(1));
    EXPECT_FALSE(allow.Get(2));
    EXPECT_NE(capture.Text().find("[WARN] pid[" + std::to_string(log::Pid()) +
                                  "] Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing \"1,2\": "
                                  "invalid syntax\n"),
              std::string::npos)
        << capture.Text();
  }
  {
    testing::LogCapture capture(log::kInfo);
    SampleTextAllowList allow;
    ApplySampleTextWhitelist("7, zz, 9", allow);
    EXPECT_TRUE(allow.Get(7));
    EXPECT_FALSE(allow.Get(9));  // pieces after the bad one are not read
  }
}

TEST(StartupRules, LengthsPlaceholdersAndExpressions) {
  struct Len {
    int64_t sample, important, want_sample, want_important;
  };
  // A sample length of 0 or above 63488 becomes 63488. The important length is capped there too
  // and raised to at least the sample length: 5000 with 100 gives 5000 twice, while 4096 with
  // 16384 stays as it is.
  for (const Len& c : {Len{0, 16384, 63488, 63488}, Len{4096, 16384, 4096, 16384}, Len{5000, 100, 5000, 5000},
                       Len{70000, -1, 63488, 63488}, Len{1, 1, 1, 1}, Len{63489, 63489, 63488, 63488}}) {
    AgentOptions o;
    o.max_sample_length = c.sample;
    o.max_important_sample_length = c.important;
    ClampSampleLengths(o);
    EXPECT_EQ(o.max_sample_length, c.want_sample);
    EXPECT_EQ(o.max_important_sample_length, c.want_important);
  }

  EXPECT_EQ(ExpandCredentialsPath("/etc/bp/%t-%h.creds", 42), "/etc/bp/docdb-42.creds");
  EXPECT_EQ(ExpandCredentialsPath("%h%h/%t", 7), "77/docdb");
}

TEST(StartupRules, SizeTickerPeriodIsFiveSecondsUnlessTheSeamShortensIt) {
  using std::chrono::seconds;
  struct Case {
    const char* value;
    Duration want;
  };
  // Of these values only whole seconds from 1s to 5s are taken; the rest fall back to five. 1500ms
  // lies inside the range and still gives 5 s.
  for (const Case& c : {Case{nullptr, seconds(5)}, Case{"", seconds(5)}, Case{"1s", seconds(1)}, Case{"3s", seconds(3)},
                        Case{"5s", seconds(5)}, Case{"500ms", seconds(5)}, Case{"1500ms", seconds(5)},
                        Case{"6s", seconds(5)}, Case{"0s", seconds(5)}, Case{"-1s", seconds(5)}, Case{"1", seconds(5)},
                        Case{"fast", seconds(5)}}) {
    std::string asked;
    Duration got = SizeTickerPeriod([&](const char* name) {
      asked = name;
      return c.value;
    });
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(asked, "__BP_SIZE_TICKER_PERIOD");
  }
}

}  // namespace
}  // namespace bp::entry

namespace bp::entry {
namespace {

// A task under GoRobust that panics at once, every time.
void RunPanickingRobustTask() {
  process::InstallTaskGuard();
  Settings().robust.RateLimit = 1;
  Settings().robust.Timeout = std::chrono::milliseconds(50);
  Settings().robust.Logger = [](const std::string&) {};
  GoRobust("sizes", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("collection list broken");
  }).detach();
  // The task is detached, so this thread has to outlive its failures. If the runner has not given
  // up after 20 seconds, status 0 makes the test fail instead of hang.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::_Exit(0);
}

// Its runner gives up: the process ends with the "PANIC:" line and status 125 (the task guard),
// not with an abort from a thread that threw.
TEST(GoRobustDeathTest, GivingUpEndsTheProcessWithThePanicLineAndStatus125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunPanickingRobustTask(), ::testing::ExitedWithCode(125), "PANIC: giving up after [0-9]+ errors");
}

}  // namespace
}  // namespace bp::entry
