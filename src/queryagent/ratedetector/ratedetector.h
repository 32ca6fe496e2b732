// Tells when an event rate has stayed high: increments are averaged per active second over
// 90-second buckets, and the rate is high after three high buckets in a row that are not
// clearly falling.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rt/clock.h"

namespace zr::queryagent::ratedetector {

class Detector {
 public:
  // Adds `value` at time t.
  void Inc(double value, std::chrono::system_clock::time_point t);
  bool HighRate() const;
  // The last finished bucket's rate, kept below the threshold unless the rate is high.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }
  // Whether the detector has watched long enough for its answers to mean something.
  bool Primed() const;
  // "rate<TAB>decay<TAB>iterations<TAB>high"
  std::string String() const;

 private:
  friend Detector New(double threshold, const rt::Clock& clock);
  Detector(double threshold, const rt::Clock& clock);

  const rt::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = 90;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

Detector New(double threshold, const rt::Clock& clock = rt::RealClock());

}  // namespace zr::queryagent::ratedetector
