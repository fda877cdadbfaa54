#include "agent/afd/model.h"

namespace bp::afd {

namespace {

// The rounded-up roots make any positive error, however small, widen its side by a whole
// multiplier, so a signal that once wavered is never judged by a zero-width side again.
Interval IntervalAround(double p, double error_below, double error_above, double m) {
  return Interval{std::floor(p - std::ceil(std::sqrt(error_below)) * m),
                  std::ceil(p + std::ceil(std::sqrt(error_above)) * m)};
}

}  // namespace

Interval EwmaModel::PredictionInterval() const {
  return IntervalAround(level_ + trend_, error_below_, error_above_, multiplier_);
}

void EwmaModel::Update(double x) {
  const double a = alpha_;
  if (std::isnan(level_)) {
    level_ = x;
    return;
  }
  if (std::isnan(trend_)) {
    // No interval existed for this observation, so it counts as not covered.
    coverage_ = (1 - a) * coverage_;
    error_below_ = error_above_ = (level_ - x) * (level_ - x);
    const double next = (1 - a) * level_ + a * x;
    trend_ = beta_ != 0 ? (x - next) * beta_ : 0;
    level_ = next;
    return;
  }
  const double p = level_ + trend_;
  const Interval in = IntervalAround(p, error_below_, error_above_, multiplier_);
  const double covered = (in.lower <= x && x <= in.upper) ? 1 : 0;
  coverage_ = (1 - a) * coverage_ + a * covered;
  const double e2 = (p - x) * (p - x);
  const double d = error_decay_;
  if (x > p) {
    error_above_ = (1 - d) * error_above_ + d * e2;
  } else {
    error_below_ = (1 - d) * error_below_ + d * e2;
  }
  const double next = (1 - a) * p + a * x;
  trend_ = (1 - beta_) * trend_ + beta_ * (next - level_);
  level_ = next;
}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

Result<const Model*> Optimizer::Select() const {
  if (observed_ <= 30) return Error::New("optimizer: warming up");
  const Model* best = nullptr;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverage_threshold_)) continue;
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return Error::New("optimizer: all models unsuitable");
  return best;
}

}  // namespace bp::afd
