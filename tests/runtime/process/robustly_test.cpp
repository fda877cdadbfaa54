/*
 * Checks the loop that reruns a task after each panic and returns how many it survived once the
 * task ends normally. Tasks count their own calls and advance a manual clock, so panic rates are
 * exact and no test waits for real seconds. The loop gives up with a Panic of its own when the
 * rate stays over the limit for longer than the time-out.
 */
#include "runtime/process/robustly.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "core/process_exit.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/panic.h"

namespace bp::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The rate is in panics per second; the timeout is how long it may stay above that before the loop
// gives up.
RunOptions Options(double rate, Duration timeout) {
  RunOptions o;
  o.RateLimit = rate;
  o.Timeout = timeout;
  return o;
}

RunOptions WithStack(Duration retry, std::function<void(const std::string&)> logger) {
  RunOptions o;
  o.RetryDelay = retry;
  o.PrintStack = true;
  o.Logger = std::move(logger);
  return o;
}

class RobustlyTest : public ::testing::Test {
 protected:
  RobustlyTest() : scoped_(&clock_) {}
  ManualClock clock_;
  ScopedClock scoped_;
  bp::testing::StderrCapture capture_;
};

TEST_F(RobustlyTest, ReturnsTheNumberOfPanicsSurvived) {
  EXPECT_EQ(process::RunRobustly([] {}), 0);
  int calls = 0;
  // Five panics in the same instant: the warm-up and the zero interval keep the rate at 0.
  EXPECT_EQ(process::RunRobustly([&] {
              // Calls 1 to 5 throw and call 6 returns, so five panics are survived. The counter
              // lives outside the lambda to last across reruns.
              if (++calls <= 5) throw std::runtime_error("boom");
            }),
            5);
  calls = 0;
  EXPECT_EQ(process::RunRobustly(
                [&] {
                  clock_.Advance(milliseconds(1));
                  if (++calls <= 5) throw process::Panic("boom");
                },
                RunOptions{}),
            5);
  EXPECT_EQ(capture_.Text(), "");  // no stack printing by default
}

TEST_F(RobustlyTest, GivesUpWhenTheRateStaysAboveTheLimitPastTheTimeout) {
  // Fixes the start at 22:13:20 UTC, on which the time in the expected message depends.
  clock_.Set(SysTime(milliseconds(1700000000000)));
  int calls = 0;
  try {
    process::RunRobustly(
        [&] {
          ++calls;
          // The clock moves before the throw, so panic n happens at n * 10 ms. The limit is first
          // exceeded at 110 ms, and 5 s later is 5110 ms, which is panic 511.
          clock_.Advance(milliseconds(10));
          throw std::runtime_error("again");
        },
        Options(1, seconds(5)));
    FAIL() << "Run returned";
  } catch (const process::Panic& p) {
    // The 11th panic (at 110 ms) takes the rate to 100/s; the one 5 s later gives up.
    EXPECT_EQ(calls, 511);
    EXPECT_EQ(p.value(), "giving up after 511 errors at 100.00/sec since 2023-11-14 22:13:20.11 +0000 UTC");
  }
}

TEST_F(RobustlyTest, RateFallingBelowTheLimitRestartsTheGraceTime) {
  int calls = 0;
  // Bursts of fast panics shorter than the time-out, separated by long quiet spells.
  EXPECT_EQ(process::RunRobustly(
                [&] {
                  ++calls;
                  // Each burst has 49 panics 10 ms apart, 490 ms in all and under the 1 s
                  // time-out. The 100 s step on every 50th call then pulls the rate down. Without
                  // a restart of the grace time, the second burst would end the loop.
                  clock_.Advance(calls % 50 == 0 ? seconds(100) : milliseconds(10));
                  if (calls < 400) throw std::runtime_error("burst");
                },
                Options(1, seconds(1))),
            399);
}

TEST_F(RobustlyTest, PrintStackSendsEachPanicToTheLogger) {
  std::vector<std::string> lines;
  int calls = 0;
  int survived = process::RunRobustly(
      [&] {
        if (++calls < 3) throw process::Panic("nil map");
      },
      WithStack(milliseconds(1), [&](const std::string& s) { lines.push_back(s); }));
  EXPECT_EQ(survived, 2);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("[robustly] nil map\n", 0), 0u) << lines[0];
  // The prefix alone is 19 characters, so a longer text means some stack came after it.
  EXPECT_GT(lines[0].size(), 20u);
}

TEST_F(RobustlyTest, DefaultLoggerIsThePlainInfoLine) {
  int calls = 0;
  process::RunRobustly(
      [&] {
        if (++calls < 2) throw process::Panic("once");
      },
      WithStack(Duration::zero(), nullptr));
  EXPECT_NE(capture_.Text().find("[INFO] pid[" + std::to_string(log::Pid()) + "] [robustly] once\n"),
            std::string::npos);
}

TEST_F(RobustlyTest, AnExitIsNotAPanic) {
  ScopedExitCatcher exits;
  int calls = 0;
  EXPECT_THROW(process::RunRobustly([&] {
                 ++calls;
                 ExitProcess(3);
               }),
               ExitCalled);
  // One call shows that ExitCalled left the loop at once instead of being counted as a panic and
  // retried.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace bp::process
