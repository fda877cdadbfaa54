#pragma once
// The adaptive models under the fault detectors: each follows one per-second signal with an
// exponentially smoothed level and trend and gives a prediction interval for its next value.
// Not thread-safe: a model and its optimizer belong to the one detector task that feeds them.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/error.h"

namespace bp::afd {

// A prediction interval; both bounds are NaN while the model cannot predict yet.
struct Interval {
  double lower = std::numeric_limits<double>::quiet_NaN();
  double upper = std::numeric_limits<double>::quiet_NaN();
};

class Model {
 public:
  virtual ~Model() = default;
  // Smoothed share of observations that fell inside the interval predicted for them.
  virtual double Coverage() const = 0;
  // The smoothed level, without the trend; NaN before the first observation.
  virtual double Mean() const = 0;
  // The interval for the next observation, bounds rounded outward to whole numbers.
  virtual Interval PredictionInterval() const = 0;
  // Sum of the smoothed squared errors below and above the prediction.
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
};

// Level-and-trend smoothing with separate error terms below and above the prediction, so the
// interval widens only on the side where the signal actually strays.
class EwmaModel : public Model {
 public:
  EwmaModel(double alpha, double beta, double error_decay, double multiplier)
      : alpha_(alpha), beta_(beta), error_decay_(error_decay), multiplier_(multiplier) {}

  double Coverage() const override { return coverage_; }
  double Mean() const override { return level_; }
  Interval PredictionInterval() const override;
  double SquareError() const override { return error_below_ + error_above_; }
  void Update(double x) override;

  double alpha() const { return alpha_; }
  double beta() const { return beta_; }
  double error_decay() const { return error_decay_; }
  double multiplier() const { return multiplier_; }
  double trend() const { return trend_; }
  double error_below() const { return error_below_; }
  double error_above() const { return error_above_; }

 private:
  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  double alpha_;
  double beta_;
  double error_decay_;
  double level_ = kUnknown;
  double trend_ = kUnknown;
  double error_below_ = kUnknown;
  double error_above_ = kUnknown;
  double coverage_ = 0;
  double multiplier_;
};

// Runs a grid of models side by side and, after a warm-up of 30 observations, picks the one that
// has kept the signal inside its interval often enough and has the smallest squared error.
class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  void Update(double x);
  // "optimizer: warming up" through the 30th observation; "optimizer: all models unsuitable"
  // when no model's coverage is above the threshold. The model stays owned by the optimizer.
  Result<const Model*> Select() const;

  const std::vector<std::unique_ptr<Model>>& models() const { return models_; }
  long observed() const { return observed_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<Model>> models_;
  long observed_ = 0;
};

}  // namespace bp::afd
