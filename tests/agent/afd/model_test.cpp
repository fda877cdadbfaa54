/*
 * Tests the smoothing model and the optimizer that chooses among models. The model is checked
 * first against values worked out by hand and then against RefModel over a long noisy series,
 * where results must match bit for bit. The optimizer gets models with fixed answers, so its
 * choice does not depend on the smoothing.
 */
#include "agent/afd/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "agent/afd/ref_model.h"

namespace bp::afd {
using ref::RefModel;
namespace {

TEST(EwmaModelTest, NewModelKnowsNothing) {
  // The arguments are, in order, the smoothing weight for the level, the weight for the trend, the
  // decay of the errors and the multiplier for the interval's width.
  EwmaModel m(0.5, 0, 0.1, 2);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().lower));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().upper));
  EXPECT_EQ(m.Coverage(), 0);
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.PredictionInterval().lower)) << "no interval before the second observation";
}

TEST(EwmaModelTest, HandComputedShortSeries) {
  // A quarter and a half are exact in binary, so the results can be compared with EXPECT_EQ.
  const double d = 0.25;
  EwmaModel m(0.5, 0, d, 2);
  m.Update(10);
  m.Update(14);
  // The mean is (10 + 14) / 2 = 12. Both errors start at (10 - 14)^2 = 16, so the interval is 12
  // plus or minus 4 * 2, from 4 to 20.
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.trend(), 0);
  EXPECT_EQ(m.error_below(), 16);
  EXPECT_EQ(m.error_above(), 16);
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_EQ(m.PredictionInterval().lower, 4);
  EXPECT_EQ(m.PredictionInterval().upper, 20);

  m.Update(20);  // on the upper bound: covered, and only the error above moves
  EXPECT_EQ(m.Coverage(), 0.5);
  EXPECT_EQ(m.error_below(), 16);
  // The prediction was 12, so the new squared error is 64 and the result is 12 + 16 = 28. The mean
  // moves to (12 + 20) / 2 = 16.
  EXPECT_EQ(m.error_above(), (1 - d) * 16 + d * 64);
  EXPECT_EQ(m.Mean(), 16);
  EXPECT_EQ(m.SquareError(), 16 + (1 - d) * 16 + d * 64);
}

TEST(EwmaModelTest, SecondObservationCountsAsUncovered) {
  EwmaModel m(0.5, 0, 0.1, 2);
  m.Update(5);
  m.Update(5);
  m.Update(5);  // covered: C = 0.5
  m.Update(5);  // C = 0.75
  EXPECT_EQ(m.Coverage(), 0.75);
}

TEST(EwmaModelTest, TrendFromTheSecondObservation) {
  EwmaModel m(0.5, 0.5, 0.1, 1);
  m.Update(10);
  m.Update(20);  // L' = 15, T = (20 - 15) * 0.5
  EXPECT_EQ(m.Mean(), 15);
  EXPECT_EQ(m.trend(), 2.5);
  m.Update(30);  // p = 17.5, L' = 23.75, T = 0.5 * 2.5 + 0.5 * (23.75 - 15)
  EXPECT_EQ(m.Mean(), 23.75);
  EXPECT_EQ(m.trend(), 5.625);
}

TEST(EwmaModelTest, ConstantSignalHasZeroWidthIntervalUntilItWavers) {
  EwmaModel m(0.5, 0, 0.1, 3);
  // The second observation sets both errors to zero, and later equal ones keep them there, so the
  // interval stays at the single point 7.
  for (int i = 0; i < 20; ++i) m.Update(7);
  EXPECT_EQ(m.error_below(), 0);
  EXPECT_EQ(m.error_above(), 0);
  EXPECT_EQ(m.PredictionInterval().lower, 7);
  EXPECT_EQ(m.PredictionInterval().upper, 7);
  const double before = m.Coverage();
  m.Update(7);  // equal to the prediction: covered
  EXPECT_GT(m.Coverage(), before);

  // The error above is about 1e-7. Its root is rounded up to 1 before it is multiplied by 3, so
  // with a mean of about 7.0005 the upper bound is 11, while the lower bound is 7.
  m.Update(7.001);  // a tiny excess: the upper side becomes a whole multiplier wide
  EXPECT_GT(m.error_above(), 0);
  EXPECT_EQ(m.error_below(), 0);
  const Interval in = m.PredictionInterval();
  EXPECT_EQ(in.lower, std::floor(m.Mean()));
  EXPECT_EQ(in.upper, std::ceil(m.Mean() + 3));
}

TEST(EwmaModelTest, MatchesReferenceOnNoisySeries) {
  // A fixed seed makes the series the same in every run.
  std::mt19937 gen(7);
  struct Case {
    double a, b, d, m;
  } cases[] = {{0.01, 0, 0.03686635944700463, 2.1},
               {0.0244140625, 0, 0.03686635944700463, 5.126953125},
               {0.0002, 0.00089, 0.03686635944700463, 3},
               {0.3, 0.2, 0.1, 1.5}};
  for (const Case& c : cases) {
    EwmaModel m(c.a, c.b, c.d, c.m);
    RefModel r{c.a, c.b, c.d, c.m};
    for (int i = 0; i < 500; ++i) {
      double x = 1000 + 50.0 * std::sin(i / 20.0) + (gen() % 200) - 100.0;
      m.Update(x);
      r.Add(x);
    }
    SCOPED_TRACE(c.a);
    // Exact equality holds only while both sides do the same arithmetic in the same order;
    // rearranging a formula in one of them can break it by a rounding error.
    EXPECT_EQ(m.Mean(), r.L);
    EXPECT_EQ(m.trend(), r.T);
    EXPECT_EQ(m.error_below(), r.Eb);
    EXPECT_EQ(m.error_above(), r.Ea);
    EXPECT_EQ(m.Coverage(), r.C);
    EXPECT_EQ(m.PredictionInterval().lower, std::floor(r.L + r.T - std::ceil(std::sqrt(r.Eb)) * c.m));
    EXPECT_EQ(m.PredictionInterval().upper, std::ceil(r.L + r.T + std::ceil(std::sqrt(r.Ea)) * c.m));
    // With a weight of 0.0002, coverage starting from 0 stays below 0.1 after 500 updates even if
    // all are covered, so the check is left out for that case.
    if (c.a >= 0.01) {
      EXPECT_GT(m.Coverage(), 0.5) << "a sane model covers most of a noisy signal";
    }
  }
}

// A model with fixed answers, to pin the optimizer's choice independently of the smoothing.
class FixedModel : public Model {
 public:
  // All models of one case share the counter behind updates, which must outlive them.
  FixedModel(double coverage, double square_error, int* updates)
      : coverage_(coverage), square_error_(square_error), updates_(updates) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return square_error_; }
  void Update(double) override { ++*updates_; }

 private:
  double coverage_, square_error_;
  int* updates_;
};

struct OptimizerCase {
  const char* name;
  std::vector<std::pair<double, double>> models;  // coverage, square error
  int want;                                        // index selected, -1 for "all models unsuitable"
};

TEST(OptimizerTest, SelectsByCoverageThenSmallestErrorEarliestFirst) {
  // With a threshold of 0.8, a coverage of exactly 0.8 is rejected, so in the third case the model
  // with error 9 wins over the one with error 1.
  const OptimizerCase cases[] = {
      {"smallest error wins", {{0.9, 5}, {0.9, 3}, {0.9, 4}}, 1},
      {"equal errors: earliest", {{0.9, 3}, {0.95, 3}, {0.99, 3}}, 0},
      {"coverage must exceed the threshold strictly", {{0.8, 1}, {0.81, 9}}, 1},
      {"low coverage excluded even with least error", {{0.5, 0.1}, {0.85, 2}, {0.9, 1}}, 2},
      {"none suitable", {{0.8, 1}, {0.1, 1}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int updates = 0;
    std::vector<std::unique_ptr<Model>> models;
    for (auto [cov, se] : c.models) models.push_back(std::make_unique<FixedModel>(cov, se, &updates));
    Optimizer opt(0.8, std::move(models));
    // Thirty observations are still warm-up; the next one, the 31st, makes Select give a real
    // answer.
    for (int i = 0; i < 30; ++i) opt.Update(i);
    EXPECT_EQ(updates, 30 * static_cast<int>(c.models.size())) << "every model takes every observation";
    auto warm = opt.Select();
    ASSERT_FALSE(warm.ok());
    EXPECT_EQ(warm.error().message(), "optimizer: warming up");
    opt.Update(30);
    auto got = opt.Select();
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Select returns a pointer to a model the optimizer owns, so comparing addresses identifies
      // the chosen entry even when errors are equal.
      EXPECT_EQ(*got, opt.models()[c.want].get());
    }
  }
}

}  // namespace
}  // namespace bp::afd
