#include "runtime/log/exp_logger.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/log/log_capture.h"

namespace bp::log {
namespace {

using std::chrono::seconds;

TEST(ExpLogger, GapsDoubleUpToTheLargestExponentAndResetOnSuccess) {
  std::vector<int64_t> logged;
  const SysTime start(seconds(1000));
  SysTime now = start;
  log::ExpLoggerState state(3, "CW/GetLogEvents:", [&](const std::string&, const Error&) {
    logged.push_back(std::chrono::duration_cast<seconds>(now - start).count());
  });
  for (int s = 0; s <= 40; ++s) {
    now = start + seconds(s);
    EXPECT_FALSE(state.VerifyNoError(now, Error::New("throttled")));
  }
  // The next allowed time must be passed, not just reached: gaps 2+1, 4+1, 8+1, then 8+1 each.
  EXPECT_EQ(logged, (std::vector<int64_t>{0, 3, 8, 17, 26, 35}));

  logged.clear();
  now = start + seconds(41);
  EXPECT_TRUE(state.VerifyNoError(now, Error()));
  EXPECT_FALSE(state.VerifyNoError(now, Error::New("throttled")));
  EXPECT_EQ(logged, (std::vector<int64_t>{41}));
}

TEST(ExpLogger, DefaultsToAWarningLine) {
  testing::StderrCapture capture;
  log::ExpLoggerState state(10, "CW/GetLogEvents:");
  state.VerifyNoError(SysTime(seconds(5)), Error::New("ResourceNotFoundException: no stream"));
  const std::string text = capture.Text();
  EXPECT_NE(text.find("[WARN] pid[" + std::to_string(log::Pid()) +
                      "] CW/GetLogEvents: ResourceNotFoundException: no stream\n"),
            std::string::npos)
      << text;
  // AWS's text is escaped: it cannot start a line of its own.
  state.VerifyNoError(SysTime(seconds(60)), Error::New("x\n1999/12/31 00:00:00 [ERROR] forged"));
  const std::string more = capture.Text();
  EXPECT_NE(more.find("CW/GetLogEvents: x\\n1999/12/31 00:00:00 [ERROR] forged\n"), std::string::npos) << more;
  EXPECT_EQ(more.find("\n1999/12/31"), std::string::npos) << more;
}

}  // namespace
}  // namespace bp::log
