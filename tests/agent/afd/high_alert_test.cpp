/*
 * Checks the high-alert period, first on a HighAlert object given explicit times and then through
 * the RunHighAlert loop on a thread. OnFault takes no time: it is stamped with the latest tick, or
 * with the start time if there was none. OnTick returns true just on the tick that ends the
 * period, and the loop turns that into one log line.
 */
#include "agent/afd/high_alert.h"

#include <gtest/gtest.h>

namespace bp::afd {
namespace {

using std::chrono::seconds;

TEST(HighAlertTest, FaultsOneSecondApartKeepItOnAndTheEndIsReportedOnce) {
  const SysTime t0(seconds(1700000000));
  HighAlert ha(seconds(10), t0);
  EXPECT_FALSE(ha.OnTick(t0 + seconds(1)));
  EXPECT_FALSE(ha.on()) << "no fault yet: infinitely long ago";

  int s = 1;
  for (; s <= 5; ++s) {
    ha.OnFault();  // stamped with the tick at s
    EXPECT_FALSE(ha.OnTick(t0 + seconds(s + 1)));
    EXPECT_TRUE(ha.on());
  }
  // Last fault at tick t0+5; d = 10 is still within, d = 11 ends it.
  EXPECT_FALSE(ha.OnTick(t0 + seconds(15)));
  EXPECT_TRUE(ha.on());
  EXPECT_TRUE(ha.OnTick(t0 + seconds(16)));
  EXPECT_FALSE(ha.on());
  EXPECT_FALSE(ha.OnTick(t0 + seconds(17))) << "logged once";
}

TEST(HighAlertTest, FaultBeforeTheFirstTickUsesTheStartTime) {
  const SysTime t0(seconds(1700000000));
  HighAlert ha(seconds(3), t0);
  ha.OnFault();
  // The fault counts from t0, so 3 s is still within the period and 4 s ends it.
  EXPECT_FALSE(ha.OnTick(t0 + seconds(3)));
  EXPECT_TRUE(ha.on());
  EXPECT_TRUE(ha.OnTick(t0 + seconds(4)));
}

}  // namespace
}  // namespace bp::afd

#include <thread>

#include "runtime/log/log_capture.h"

namespace bp::afd {
namespace {

TEST(HighAlertTaskTest, LogsTheEndOnceAndSurvivesAClosedFaultQueue) {
  testing::StderrCapture log;
  ManualClock clock(SysTime(std::chrono::seconds(1700000000)));
  // RunHighAlert is given no start time, so the clock is replaced before the thread starts to make
  // the fault's stamp predictable.
  ScopedClock scoped(&clock);
  Chan<SysTime> ticks(1);
  Chan<api::Event> faults(5);
  Chan<int> oks(100);
  std::thread task([&] { RunHighAlert(ticks, faults, std::chrono::seconds(3), [&] { oks.send(1); }); });
  // Waiting for the callback keeps the ticks in step with the checks on the log.
  auto tick = [&](int s) {
    ASSERT_TRUE(ticks.send(clock.Now() + std::chrono::seconds(s)));
    ASSERT_TRUE(oks.recv_for(std::chrono::seconds(10)).ok());
  };
  ASSERT_TRUE(faults.send(api::Event{}));
  while (faults.size() > 0) std::this_thread::yield();  // taken: stamped with the start time
  tick(1);
  tick(2);
  tick(3);
  EXPECT_EQ(log.Text().find("high-alert"), std::string::npos);
  tick(4);
  // Ticks 5 and 6 must still be answered after the queue is closed, and must not log the end
  // again.
  faults.close();
  tick(5);
  tick(6);
  ticks.close();
  task.join();
  const std::string text = log.Text();
  const std::string line = "] fault high-alert period ended\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_NE(text.find("[INFO] pid["), std::string::npos);
}

}  // namespace
}  // namespace bp::afd
