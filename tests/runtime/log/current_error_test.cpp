#include "runtime/log/current_error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/clock.h"
#include "runtime/log/log_capture.h"

namespace bp::log {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::StderrCapture;

int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class CurrentErrorTest : public ::testing::Test {
 protected:
  CurrentErrorTest() : scoped_(&clock_) {}
  ManualClock clock_;
  ScopedClock scoped_;
  StderrCapture capture_;
};

TEST_F(CurrentErrorTest, SameFailureEverySecondIsLoggedOncePerInterval) {
  log::CurrentError status("getStatus: ", minutes(5), true);
  std::vector<int> logged_at;
  size_t seen = 0;
  for (int s = 0; s <= 600; ++s) {
    bool is_new = status.Update(Error::New("connection refused"));
    EXPECT_EQ(is_new, s == 0);
    std::string text = capture_.Text();
    if (text.size() != seen) logged_at.push_back(s);
    seen = text.size();
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(logged_at, (std::vector<int>{0, 300, 600}));
  std::string first = capture_.Text().substr(0, capture_.Text().find('\n') + 1);
  EXPECT_EQ(first.substr(20), "[WARN] pid[" + std::to_string(log::Pid()) + "] getStatus: connection refused\n");
}

// The loops' errors quote the server, the service or AWS: a line end in one stays in its line.
TEST_F(CurrentErrorTest, AnErrorsControlBytesAreEscapedInItsLine) {
  log::CurrentError status("getStatus: ", minutes(5), false);
  const std::string forged = "\n1999/12/31 00:00:00 [ERROR] pid[1] forged";
  status.Update(Error::New("a" + forged));
  status.Update(Error::Coded("c", "b\r" + forged));
  const std::string text = capture_.Text();
  EXPECT_EQ(CountLines(text), 2) << text;
  EXPECT_NE(text.find("getStatus: a\\n1999/12/31"), std::string::npos) << text;
  EXPECT_NE(text.find("getStatus: b\\r\\n1999/12/31"), std::string::npos) << text;
}

TEST_F(CurrentErrorTest, StickyKeepsTheCodeAcrossASuccess) {
  const Error a = Error::New("A");
  for (bool sticky : {true, false}) {
    SCOPED_TRACE(sticky);
    log::CurrentError c("", minutes(5), sticky);
    EXPECT_TRUE(c.Update(a));
    clock_.Advance(seconds(1));
    EXPECT_FALSE(c.Update(Error()));
    EXPECT_EQ(c.Update(a), !sticky);
  }
  EXPECT_EQ(CountLines(capture_.Text()), 3);
}

TEST_F(CurrentErrorTest, EveryChangeOfCodeIsLoggedAtOnce) {
  log::CurrentError c("ConnectToDB: ", minutes(10), true);
  EXPECT_TRUE(c.Update(Error::New("A")));
  EXPECT_TRUE(c.Update(Error::New("B")));
  EXPECT_TRUE(c.Update(Error::New("A")));
  EXPECT_EQ(CountLines(capture_.Text()), 3);
}

TEST_F(CurrentErrorTest, CodedErrorsCompareByCode) {
  log::CurrentError cloud("", std::chrono::hours(1), false);
  Error base1 = Error::New("Rate exceeded for request 1");
  Error base2 = Error::New("Rate exceeded for request 2");
  EXPECT_TRUE(cloud.Update(log::SimpleCodedError(base1, "Throttling")));
  EXPECT_FALSE(cloud.Update(log::SimpleCodedError(base2, "Throttling")));
  EXPECT_TRUE(cloud.Update(log::SimpleCodedError(base2, "AccessDenied")));
  EXPECT_NE(capture_.Text().find("] Rate exceeded for request 2\n"), std::string::npos);

  Error coded = log::SimpleCodedError(base1, "Throttling");
  EXPECT_EQ(coded.message(), "Rate exceeded for request 1");
  EXPECT_EQ(coded.code(), "Throttling");
  EXPECT_FALSE(log::SimpleCodedError(Error(), "X"));
}

TEST_F(CurrentErrorTest, ZeroIntervalSendsRepeatsToDebug) {
  log::CurrentError c("p: ", Duration::zero(), true);
  EXPECT_TRUE(c.Update(Error::New("x")));
  EXPECT_FALSE(c.Update(Error::New("x")));
  EXPECT_EQ(CountLines(capture_.Text()), 1);  // the repeat is below the info level
  log::SetLevel(6);
  EXPECT_FALSE(c.Update(Error::New("x")));
  EXPECT_NE(capture_.Text().find("[DEBUG] pid["), std::string::npos);
}

TEST_F(CurrentErrorTest, SetThrottlesTheFirstRepeatWithoutLogging) {
  log::CurrentError c("", std::chrono::hours(1), false);
  c.Set(Error::New("unreachable"));
  EXPECT_EQ(c.lastErrCode(), "unreachable");
  EXPECT_FALSE(c.Update(Error::New("unreachable")));
  EXPECT_EQ(capture_.Text(), "");
  clock_.Advance(std::chrono::hours(1));
  EXPECT_FALSE(c.Update(Error::New("unreachable")));
  EXPECT_EQ(CountLines(capture_.Text()), 1);
  c.Set(Error());
  EXPECT_EQ(c.lastErrCode(), "");
}

}  // namespace
}  // namespace bp::log
