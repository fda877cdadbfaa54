#pragma once
// The fault detectors fed once per status sample with the server's throughput (operations per
// second) and concurrency (open connections). Not thread-safe: each belongs to one task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/afd/model.h"

namespace bp::afd {

struct Fault {
  std::string detector;  // "stall" or "pile-up"
  int64_t duration = 0;  // left 0 by the detectors; the fault detector counts observations
  double severity = 0;   // always finite
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

// |deviation| / sqrt(square_error), kept finite: a deviation from a series that never erred
// (a constant signal) is the largest finite double rather than infinity, and no deviation is 0
// (also 0/0), so a fault's score always survives into its event and fault file as valid JSON.
double DeviationScore(double deviation, double square_error);
// Keeps a severity finite: NaN and overflow (two maximal scores added) become the largest double.
double FiniteSeverity(double severity);

namespace stall {

struct Config {
  double error_decay;
  double level_factor_min;
  double level_factor_max;
  double level_factor_inc;
  double mult_factor_min;  // also sets the concurrency floor (x4)
  double mult_factor_max;
  double mult_factor_inc;
  double trend_factor;
  double min_coverage;
  double min_severity_threshold;
};

Config DefaultConfig();
// The configuration registered as "stall:disk": slower levels, wider intervals, a small trend.
Config DiskConfig();

// Reports a stall when throughput falls below what its models expect while concurrency rises
// above what they expect: work arriving but not getting done.
class StallDetector : public Detector {
 public:
  explicit StallDetector(const Config& config);
  // Judged with the models as they were before this observation; both grids learn it afterwards
  // whatever the verdict.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  const Optimizer& throughput_optimizer() const { return tput_; }
  const Optimizer& concurrency_optimizer() const { return conc_; }
  const Config& config() const { return config_; }

 private:
  std::optional<Fault> Judge(double t, double c) const;
  Config config_;
  Optimizer tput_;
  Optimizer conc_;
};

std::unique_ptr<StallDetector> New(const Config& config = DefaultConfig());

}  // namespace stall

namespace pile_up {

// Reports while concurrency has stayed at 100 or more for 60 observations in a row.
class PileUpDetector : public Detector {
 public:
  std::optional<Fault> Update(double throughput, double concurrency) override;
  int64_t time_over_threshold() const { return time_over_threshold_; }

 private:
  int64_t time_over_threshold_ = 0;
};

}  // namespace pile_up

}  // namespace bp::afd
