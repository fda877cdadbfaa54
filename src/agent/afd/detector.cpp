/*
 * Decides for each throughput and concurrency observation whether it looks like a fault, and how
 * severe. The stall side keeps a separate grid of forecasting models per series and reports only
 * when throughput falls below its predicted range while concurrency rises above its own. It judges
 * before it updates the models, so an observation is never compared with a forecast it has already
 * shaped. The pile-up side needs no model, just a count of consecutive high readings. Both limit
 * their severity to finite numbers.
 */
#include "agent/afd/detector.h"

#include <cmath>
#include <limits>

namespace bp::afd {

// Measures the deviation in units of the typical error, ignoring its sign: a deviation of -6 with
// a square error of 4 scores 3. Zero deviation is tested first, which avoids 0/0; any other
// deviation from an error-free series gets the largest double.
double DeviationScore(double deviation, double square_error) {
  const double num = std::fabs(deviation);
  if (num == 0) return 0;  // no deviation, also from a series that never erred
  const double den = std::sqrt(square_error);
  if (den == 0) return std::numeric_limits<double>::max();
  return FiniteSeverity(num / den);
}

double FiniteSeverity(double severity) {
  // A severity that cannot be measured (NaN, infinite) is still a fault, so it counts as the
  // largest one rather than being dropped or written as invalid JSON.
  if (!(severity <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::max();
  // Only negative infinity gets here; the negated comparison above has already caught NaN along
  // with positive infinity.
  if (severity < std::numeric_limits<double>::lowest()) return std::numeric_limits<double>::lowest();
  return severity;
}

namespace stall {

Config DefaultConfig() {
  return Config{0.03686635944700463, 0.01, 0.03, 1.25, 2.1, 6, 1.25, 0, 0.8, 6};
}

Config DiskConfig() {
  return Config{0.03686635944700463, 0.0002, 0.001, 1.25, 3, 8, 1.25, 0.00089, 0.85, 6};
}

namespace {

std::vector<std::unique_ptr<Model>> Grid(const Config& c) {
  std::vector<std::unique_ptr<Model>> models;
  for (double a = c.level_factor_min; a < c.level_factor_max; a *= c.level_factor_inc) {
    for (double m = c.mult_factor_min; m < c.mult_factor_max; m *= c.mult_factor_inc) {
      models.push_back(std::make_unique<EwmaModel>(a, c.trend_factor, c.error_decay, m));
    }
  }
  return models;
}

}  // namespace

StallDetector::StallDetector(const Config& config)
    : config_(config), tput_(config.min_coverage, Grid(config)), conc_(config.min_coverage, Grid(config)) {}

std::optional<Fault> StallDetector::Update(double throughput, double concurrency) {
  std::optional<Fault> verdict = Judge(throughput, concurrency);
  tput_.Update(throughput);
  conc_.Update(concurrency);
  return verdict;
}

std::optional<Fault> StallDetector::Judge(double t, double c) const {
  auto tm = tput_.Select();
  if (!tm.ok()) return std::nullopt;
  auto cm = conc_.Select();
  if (!cm.ok()) return std::nullopt;
  // Written as a negated comparison so that a NaN on either side also means no fault.
  if (!(t < (*tm)->PredictionInterval().lower)) return std::nullopt;
  if (!(c > (*cm)->PredictionInterval().upper)) return std::nullopt;
  // Ignores stalls while the predicted concurrency is low; a mult_factor_min of 1.5 would put the
  // floor at 6.
  if ((*cm)->Mean() < 4 * config_.mult_factor_min) return std::nullopt;
  // Two scores at the largest double add up to infinity, so the sum is limited once more.
  const double severity = FiniteSeverity(DeviationScore(t - (*tm)->Mean(), (*tm)->SquareError()) +
                                         DeviationScore(c - (*cm)->Mean(), (*cm)->SquareError()));
  if (severity < config_.min_severity_threshold) return std::nullopt;
  return Fault{"stall", 0, severity};
}

std::unique_ptr<StallDetector> New(const Config& config) { return std::make_unique<StallDetector>(config); }

}  // namespace stall

namespace pile_up {

// The 60th reading in a row of at least 100 reports a fault, and so does each one after it until a
// lower reading resets the count. Severity is a tenth of the concurrency, so 250 gives 25.
std::optional<Fault> PileUpDetector::Update(double /*throughput*/, double concurrency) {
  if (concurrency >= 100) {
    ++time_over_threshold_;
    if (time_over_threshold_ >= 60) return Fault{"pile-up", 0, FiniteSeverity(concurrency / 10)};
    return std::nullopt;
  }
  time_over_threshold_ = 0;
  return std::nullopt;
}

}  // namespace pile_up

}  // namespace bp::afd
