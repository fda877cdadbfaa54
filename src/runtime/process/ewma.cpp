/*
 * Keeps each average as one running number, and picks the kind with or without a warm-up by age.
 */
#include "runtime/process/ewma.h"

namespace bp::process {
namespace {
constexpr double kAge = 30;
constexpr double kDecay = 2 / (kAge + 1);
constexpr uint8_t kWarmupSamples = 10;
}  // namespace

void SimpleEWMA::Add(double x) {
  // Zero stands for "no value yet", so the value after Set(0) is taken whole.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    // Until here value_ is a sum: 20 becomes the mean 2, then x = 4 with decay 0.5 gives 3.
    value_ = value_ / kWarmupSamples;
    value_ = x * decay_ + value_ * (1 - decay_);
  } else {
    value_ = x * decay_ + value_ * (1 - decay_);
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  // Skips past the division by ten, which would shrink the value just set.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ > kWarmupSamples ? value_ : 0; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace bp::process
