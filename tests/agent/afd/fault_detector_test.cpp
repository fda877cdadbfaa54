/*
 * Checks how FaultDetector turns verdicts on single observations into fault events, and how
 * ForwardFaults puts events on a queue within a time budget. Observations go in through
 * AddObservation; started and ended faults are then taken out of two separate lists, each emptied
 * when it is read. The pile-up detector serves for the life of a fault because plain counting, 60
 * observations in a row, decides when one starts.
 */
#include "agent/afd/fault_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "runtime/log/log_capture.h"

namespace bp::afd {
namespace {

// Feeds a pile-up: `n` observations at 150 connections, from second `ts` on.
uint32_t PileUp(FaultDetector& fd, uint32_t ts, int n, double conc = 150) {
  // Uses one second per observation and returns the next free second, so that the caller can go on
  // with the run without a gap.
  for (int i = 0; i < n; ++i) fd.AddObservation(ts++, 0, conc);
  return ts;
}

TEST(FaultDetectorTest, RegisterNames) {
  FaultDetector fd;
  // An Error that tests false means success, here and in the calls below.
  ASSERT_FALSE(fd.Register({"stall:disk", "pile-up", "stall"}));
  auto* disk = dynamic_cast<const stall::StallDetector*>(fd.detector("stall:disk"));
  ASSERT_NE(disk, nullptr);
  // The lowest alpha tells the two configurations apart: 0.0002 for disk and 0.01 for the default.
  EXPECT_EQ(disk->config().level_factor_min, 0.0002);
  auto* plain = dynamic_cast<const stall::StallDetector*>(fd.detector("stall"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->config().level_factor_min, 0.01);
  EXPECT_NE(dynamic_cast<const pile_up::PileUpDetector*>(fd.detector("pile-up")), nullptr);

  struct {
    const char* name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"stall:ssd", nullptr},  // an unknown configuration falls back to the default
      {"pile-up:x", nullptr},
      {"stall:disk:x", "afd: unknown detector \"stall:disk:x\""},
      {"bogus", "afd: unknown detector \"bogus\""},
      {"", "afd: unknown detector \"\""},
  };
  for (const auto& c : cases) {
    FaultDetector f;
    ASSERT_FALSE(f.Register({"pile-up"}));
    // The valid name comes first, so a refused second name also shows whether part of the list was
    // taken over.
    Error err = f.Register({"stall", c.name});
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name;
      // The detector is found under the full name it was registered with, even where its
      // configuration fell back.
      EXPECT_NE(f.detector(c.name), nullptr);
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.error);
      EXPECT_NE(f.detector("pile-up"), nullptr) << "a failed registration keeps the old table";
      EXPECT_EQ(f.detector("stall"), nullptr);
    }
  }
}

TEST(FaultDetectorTest, FaultLifecycleFillsTheEventInTwoSteps) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  // The run covers seconds 1000 to 1058 and leaves ts at 1059, the second in which the fault
  // starts.
  uint32_t ts = PileUp(fd, 1000, 59);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.AddObservation(ts, 0, 150));  // the 60th: severity 15
  auto started = fd.UnrecordedFaults();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Start, ts);
  EXPECT_EQ(started[0].Duration, 1);
  EXPECT_EQ(started[0].Score, 15);
  EXPECT_EQ(started[0].Category, "pile-up");
  EXPECT_EQ(started[0].UUID.size(), 32u);
  EXPECT_EQ(started[0].UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fd.UnrecordedFaults().empty()) << "handed over and emptied";

  EXPECT_TRUE(fd.AddObservation(ts + 1, 0, 400));  // higher severity raises the score
  EXPECT_TRUE(fd.AddObservation(ts + 2, 0, 200));  // lower one does not lower it
  EXPECT_TRUE(fd.UnrecordedFaults().empty()) << "a continuing fault is not new";
  EXPECT_TRUE(fd.EndedFaults().empty());
  EXPECT_FALSE(fd.AddObservation(ts + 3, 0, 10));
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].UUID, started[0].UUID);
  EXPECT_EQ(ended[0].Start, ts);
  // Three observations were over the threshold, ts to ts + 2; the one that ended the fault is not
  // counted.
  EXPECT_EQ(ended[0].Duration, 3);
  // The peak was 400 connections, and 400 / 10 = 40.
  EXPECT_EQ(ended[0].Score, 40);
  EXPECT_EQ(started[0].Duration, 1) << "the copy handed on at the start stays as it was";
}

TEST(FaultDetectorTest, HeldListsKeepTheNewestFifteen) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  uint32_t ts = 1;
  std::vector<uint32_t> starts;
  for (int i = 0; i < 17; ++i) {
    ts = PileUp(fd, ts, 60);
    // The fault starts on the 60th observation, which is the second before the one returned.
    starts.push_back(ts - 1);
    fd.AddObservation(ts++, 0, 0);  // ends it
  }
  // Neither list was read during the loop, so each had 17 faults to hold. The two oldest were
  // dropped, which is why the expected starts begin at index 2.
  auto started = fd.UnrecordedFaults();
  auto ended = fd.EndedFaults();
  ASSERT_EQ(started.size(), 15u);
  ASSERT_EQ(ended.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(started[i].Start, starts[i + 2]);
    EXPECT_EQ(ended[i].Start, starts[i + 2]);
  }
}

TEST(FaultDetectorTest, InfiniteConcurrencyStillGivesAFiniteScore) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  uint32_t ts = PileUp(fd, 1, 59);
  // A tenth of infinity is still infinite, so the score is capped at the largest double.
  EXPECT_TRUE(fd.AddObservation(ts, 0, std::numeric_limits<double>::infinity()));
  auto started = fd.UnrecordedFaults();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Score, std::numeric_limits<double>::max());
}

TEST(ForwardFaultsTest, EachEventWaitsItsShareOfTheBudget) {
  testing::StderrCapture err;
  Chan<api::Event> full(1);
  // Takes the single place, so none of the four events can be queued and each waits 40 / 4 = 10
  // ms.
  ASSERT_EQ(full.try_send(api::Event{}), SendStatus::kOk);
  std::vector<api::Event> events(4);
  for (size_t i = 0; i < events.size(); ++i) events[i].UUID = "uuid" + std::to_string(i);
  int filled = 0;
  const auto budget = std::chrono::milliseconds(40);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ForwardFaults(events, full, "tracker", [&](api::Event& e) { e.Level = "warn"; ++filled; }, budget));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, budget);
  // The upper bound is loose so that a busy machine does not fail the test.
  EXPECT_LT(took, budget * 10);
  // The fill step runs for an event even when it cannot be sent afterwards.
  EXPECT_EQ(filled, 4);
  const std::string text = err.Text();
  EXPECT_NE(text.find("[WARN] pid["), std::string::npos) << text;
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(text.find("] unable to send fault event uuid" + std::to_string(i) + " to tracker\n"),
              std::string::npos)
        << text;

  Chan<api::Event> roomy(8);
  EXPECT_TRUE(ForwardFaults(events, roomy, "API", [](api::Event&) {}, budget));
  EXPECT_EQ(roomy.size(), 4u);
  // The fill step works on the caller's events by reference, so the level set during the first
  // call is still in them here, where the second fill does nothing.
  EXPECT_EQ(roomy.try_recv().value->Level, "warn") << "the fill step ran before the copy was queued";
  std::vector<api::Event> none;
  // With no events there is nothing to wait for, so even a full queue gives success.
  EXPECT_TRUE(ForwardFaults(none, full, "API", [](api::Event&) {}, budget));
}

}  // namespace
}  // namespace bp::afd
