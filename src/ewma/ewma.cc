/*
 * Folds samples into exponentially weighted averages as sample * decay + old * (1 - decay), where
 * an age becomes the decay 2/(age+1).
 */
#include "ewma/ewma.h"

namespace zr::ewma {
namespace {
constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
constexpr uint8_t kWarmupSamples = 10;
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    count_++;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    // The eleventh sample turns the sum of the first ten into their mean and is then blended in,
    // leaving count_ at 11.
    count_++;
    value_ = value_ / kWarmupSamples;
    value_ = value * decay_ + value_ * (1 - decay_);
  } else {
    value_ = value * decay_ + value_ * (1 - decay_);
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Moving count_ past the warm-up makes Value show the number at once.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace zr::ewma
