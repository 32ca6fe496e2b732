// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>

namespace zr::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// The average over about 30 samples; the first sample seeds it.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with a chosen decay. It reads 0 during a warm-up of ten samples, then starts from
// their mean.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  // Also ends the warm-up.
  void Set(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// The average over `age` samples: a SimpleEWMA for exactly 30, else a VariableEWMA with the
// decay 2/(age+1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace zr::ewma
