/*
 * Checks the stall and pile-up detectors one observation at a time, without queues or threads.
 * Stall tests train a detector on a seeded noisy series, often along with the reference model, and
 * then probe it with one chosen observation. Update learns what it judges, so a test that compares
 * probes builds a new detector for each and replays the same series.
 */
#include "agent/afd/detector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "agent/afd/ref_model.h"

namespace bp::afd {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

// Feeds a throughput around `tput` and a concurrency around `conc`, each with uniform integer
// noise, to the detector and the reference alike; returns how many faults the detector raised.
struct NoisyFeed {
  // The fixed seed gives each new NoisyFeed the same series, on which the replaying tests depend.
  // Further calls on one object go on with the sequence instead of starting over.
  std::mt19937 gen{12345};
  int Feed(Detector& det, ref::RefStall* ref, int n, double tput, int tamp, double conc, int camp) {
    int faults = 0;
    for (int i = 0; i < n; ++i) {
      // With an amplitude of 40 the remainder runs from 0 to 80, which gives noise from -40 to 40.
      // Throughput is drawn before concurrency; swapping the two would change the series.
      double t = tput + static_cast<int>(gen() % (2 * tamp + 1)) - tamp;
      double c = conc + static_cast<int>(gen() % (2 * camp + 1)) - camp;
      if (det.Update(t, c)) ++faults;
      if (ref) ref->Learn(t, c);
    }
    return faults;
  }
};

TEST(StallConfigTest, GridsOfBothConfigurations) {
  uint64_t bits;
  const double decay = stall::DefaultConfig().error_decay;
  // Compares the bits rather than a decimal value, so a change in the last place shows.
  std::memcpy(&bits, &decay, sizeof bits);
  EXPECT_EQ(bits, 0x3FA2E025C04B809Aull);

  auto def = stall::New();
  const auto& models = def->throughput_optimizer().models();
  ASSERT_EQ(models.size(), 25u);
  ASSERT_EQ(def->concurrency_optimizer().models().size(), 25u);
  // Each value is 1.25 times the one before, in both lists: 0.01, 0.0125 and so on, and 2.1, 2.625
  // and so on.
  const double alphas[] = {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625};
  const double mults[] = {2.1, 2.625, 3.28125, 4.1015625, 5.126953125};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      // The grid is laid out with the multiplier running fastest, so alpha i and multiplier j are
      // at i * 5 + j.
      auto* m = dynamic_cast<const EwmaModel*>(models[i * 5 + j].get());
      ASSERT_NE(m, nullptr);
      EXPECT_DOUBLE_EQ(m->alpha(), alphas[i]);
      EXPECT_DOUBLE_EQ(m->multiplier(), mults[j]);
      EXPECT_EQ(m->beta(), 0);
      EXPECT_EQ(m->error_decay(), decay);
    }

  auto disk = stall::New(stall::DiskConfig());
  const auto& dm = disk->throughput_optimizer().models();
  // Eight alphas by five multipliers. The last alpha is 0.0002 x 1.25^7 and the last multiplier 3
  // x 1.25^4.
  ASSERT_EQ(dm.size(), 40u);
  auto* first = dynamic_cast<const EwmaModel*>(dm.front().get());
  auto* last = dynamic_cast<const EwmaModel*>(dm.back().get());
  EXPECT_DOUBLE_EQ(first->alpha(), 0.0002);
  EXPECT_DOUBLE_EQ(first->multiplier(), 3);
  EXPECT_DOUBLE_EQ(last->alpha(), 0.00095367431640625);
  EXPECT_DOUBLE_EQ(last->multiplier(), 7.32421875);
  EXPECT_EQ(last->beta(), 0.00089);
}

TEST(StallDetectorTest, StallOnNoisySeriesMatchesReference) {
  auto det = stall::New();
  auto ref = ref::RefStall::Default();
  NoisyFeed feed;
  EXPECT_EQ(feed.Feed(*det, &ref, 600, 1000, 40, 20, 3), 0) << "steady noise is not a stall";

  // The grid the optimizer picks is the reference's choice.
  auto tm = det->throughput_optimizer().Select();
  auto cm = det->concurrency_optimizer().Select();
  ASSERT_TRUE(tm.ok() && cm.ok());
  const ref::RefModel* rtm = ref.Pick(ref.tput);
  const ref::RefModel* rcm = ref.Pick(ref.conc);
  ASSERT_TRUE(rtm && rcm);
  // Pick returns a pointer into the reference's own array, so the subtraction gives a grid index.
  // This works as long as both sides list their models in the same order.
  EXPECT_EQ(*tm, det->throughput_optimizer().models()[rtm - ref.tput.data()].get());
  EXPECT_EQ(*cm, det->concurrency_optimizer().models()[rcm - ref.conc.data()].get());

  const double t = 300, c = 60;
  // Must come before Learn, which would move the reference's levels towards the probe.
  auto want = ref.RawSeverity(t, c);
  ASSERT_TRUE(want.has_value());
  ASSERT_GE(*want, 6);
  auto fault = det->Update(t, c);
  ref.Learn(t, c);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->detector, "stall");
  // A detector judges a single observation and leaves the duration at 0.
  EXPECT_EQ(fault->duration, 0);
  EXPECT_DOUBLE_EQ(fault->severity, *want);

  // The judged observation was learned by every model of both grids.
  for (size_t i = 0; i < ref.tput.size(); ++i) {
    // The comparison is exact, so the detector has to do the same arithmetic as the reference down
    // to the last bit.
    EXPECT_EQ(det->throughput_optimizer().models()[i]->Mean(), ref.tput[i].L);
    EXPECT_EQ(det->concurrency_optimizer().models()[i]->SquareError(), ref.conc[i].Eb + ref.conc[i].Ea);
    EXPECT_EQ(det->concurrency_optimizer().models()[i]->Coverage(), ref.conc[i].C);
  }
  // The 600 training observations and the probe.
  EXPECT_EQ(det->throughput_optimizer().observed(), 601);
}

TEST(StallDetectorTest, BothSignalsMustLeaveTheirIntervals) {
  // Each probe goes to its own detector trained on the same series, since a probe is learned.
  struct Probe {
    const char* what;
    bool tput_inside, conc_inside, want;
  } probes[] = {
      {"throughput inside: no stall however high the concurrency", true, false, false},
      {"concurrency inside: no stall however low the throughput", false, true, false},
      {"both outside", false, false, true},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what);
    auto det = stall::New();
    NoisyFeed feed;
    feed.Feed(*det, nullptr, 600, 1000, 40, 20, 3);
    const Model* tm = *det->throughput_optimizer().Select();
    const Model* cm = *det->concurrency_optimizer().Select();
    // The mean of the selected model lies inside its interval, while 0 and 1e9 are far outside.
    // The third probe shows that these two values do raise a fault when they come together.
    double t = p.tput_inside ? tm->Mean() : 0;
    double c = p.conc_inside ? cm->Mean() : 1e9;
    EXPECT_EQ(det->Update(t, c).has_value(), p.want);
  }
}

TEST(StallDetectorTest, NothingDuringWarmUp) {
  auto det = stall::New();
  // The last of the 31 observations is an extreme one, 0 against 1e6, and still has to stay quiet,
  // so the warm-up covers at least that many.
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(det->Update(i == 30 ? 0 : 1000, i == 30 ? 1e6 : 20));
}

TEST(StallDetectorTest, ConcurrencyFloor) {
  // Around 8 connections the floor of 4 x 2.1 = 8.4 holds the verdict back; around 10 it does not.
  for (double base : {8.0, 10.0}) {
    SCOPED_TRACE(base);
    auto det = stall::New();
    auto ref = ref::RefStall::Default();
    NoisyFeed feed;
    feed.Feed(*det, &ref, 600, 1000, 40, base, 1);
    const ref::RefModel* rcm = ref.Pick(ref.conc);
    ASSERT_NE(rcm, nullptr);
    // The floor is held against the learned level, not the observed value: the probe of 200
    // connections is far above 8.4 in both runs, yet just one of them may fire.
    EXPECT_EQ(rcm->L < 8.4, base == 8.0);
    EXPECT_EQ(det->Update(0, 200).has_value(), base == 10.0);
  }
}

TEST(StallDetectorTest, SeverityThresholdIsInclusive) {
  // Learn the severity a stall would get, then replay the same series with that exact threshold
  // and with the next double above it.
  auto probe = ref::RefStall::Default();
  {
    // Feed needs a detector to run, but what this block is for is the training of the reference.
    auto det = stall::New();
    NoisyFeed feed;
    feed.Feed(*det, &probe, 600, 1000, 40, 20, 3);
  }
  auto sev = probe.RawSeverity(900, 30);
  ASSERT_TRUE(sev.has_value());
  for (bool above : {false, true}) {
    auto cfg = stall::DefaultConfig();
    // nextafter gives the smallest double above the severity, so the two runs differ by one step
    // in the threshold.
    cfg.min_severity_threshold = above ? std::nextafter(*sev, kMax) : *sev;
    auto det = stall::New(cfg);
    NoisyFeed feed;
    feed.Feed(*det, nullptr, 600, 1000, 40, 20, 3);
    EXPECT_EQ(det->Update(900, 30).has_value(), !above);
  }
}

// One exact model per signal (alpha 0.5 keeps a constant series exact), so the error terms of a
// constant series stay at exactly zero.
stall::Config ExactConfig() {
  // The increments are factors: 0.5 x 2 = 1 is past the maximum of 0.6 and 2 x 2 = 4 is past 3, so
  // each range holds a single value.
  auto c = stall::DefaultConfig();
  c.level_factor_min = 0.5;
  c.level_factor_max = 0.6;
  c.level_factor_inc = 2;
  c.mult_factor_min = 2;
  c.mult_factor_max = 3;
  c.mult_factor_inc = 2;
  return c;
}

TEST(StallDetectorTest, ConstantSeriesGivesLargestFiniteSeverity) {
  auto det = stall::New(ExactConfig());
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(det->Update(1000, 20));
  ASSERT_EQ(det->throughput_optimizer().models()[0]->SquareError(), 0);
  // Both values differ from a level that was learned with zero error, so the score would be a
  // division by zero; it is capped at the largest double instead.
  auto fault = det->Update(500, 40);
  ASSERT_TRUE(fault.has_value()) << "a deviation over a zero error must not be lost";
  EXPECT_EQ(fault->severity, kMax);
}

TEST(SeverityTest, FiniteForms) {
  struct {
    // The score is |dev| / sqrt(se): -6 over 4 gives 6 / 2 = 3. No deviation gives 0 even over a
    // zero error, and 1e308 / 1e-150 overflows and is capped.
    double dev, se, want;
  } cases[] = {
      {3, 9, 1}, {-6, 4, 3}, {0, 0, 0}, {0, 5, 0}, {2, 0, kMax}, {-2, 0, kMax}, {1e308, 1e-300, kMax},
  };
  for (auto c : cases) EXPECT_EQ(DeviationScore(c.dev, c.se), c.want) << c.dev << "/" << c.se;
  EXPECT_EQ(FiniteSeverity(kMax + kMax), kMax);
  // NaN counts as the highest severity, so such a fault is not lost in a comparison.
  EXPECT_EQ(FiniteSeverity(std::numeric_limits<double>::quiet_NaN()), kMax);
  EXPECT_EQ(FiniteSeverity(6.5), 6.5);
}

TEST(PileUpDetectorTest, SixtyInARow) {
  pile_up::PileUpDetector det;
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(det.Update(0, 100)) << i;
  auto f = det.Update(0, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->detector, "pile-up");
  // A tenth of the connections: 100 / 10. The throughput has no part in it, as the next call
  // shows.
  EXPECT_EQ(f->severity, 10);
  auto g = det.Update(12345, 250);
  ASSERT_TRUE(g.has_value()) << "reported on every further observation";
  EXPECT_EQ(g->severity, 25);

  // One observation below 100 clears the run, so another full 60 are needed before the next
  // report.
  EXPECT_FALSE(det.Update(0, 99));
  EXPECT_EQ(det.time_over_threshold(), 0);
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(det.Update(0, 150));
  EXPECT_TRUE(det.Update(0, 150));
  EXPECT_FALSE(det.Update(0, std::numeric_limits<double>::quiet_NaN())) << "NaN resets";
  EXPECT_EQ(det.time_over_threshold(), 0);
}

}  // namespace
}  // namespace bp::afd
