#pragma once
// Exponentially weighted moving averages of a stream of numbers. Not locked: each average
// belongs to one task.
#include <cstdint>
#include <memory>
#include <optional>

namespace bp::process {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// Fixed weight for the age 30 (2/31 for a new value); the first value added seeds it.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Weight `decay` for a new value; reads 0 until the eleventh value, which is blended with the
// mean of the first ten. Set ends the warm-up at once.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  void Set(double x) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// A SimpleEWMA when no age is given or the age is 30, else a VariableEWMA with decay
// 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace bp::process
