// Watches the rate of distinct name=value tags: a tag counts again only once a time threshold
// has passed since it was last seen.
#pragma once

#include <memory>
#include <string_view>

#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/ts/ts.h"
#include "queryagent/ratedetector/ratedetector.h"

namespace zr::queryagent::tagrate {

class Detector {
 public:
  void AddTag(std::string_view name, std::string_view value, core::ts::Ts t);
  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed() const { return rateDetector_.Primed(); }
  double RealRate() const { return rateDetector_.RealRate(); }

 private:
  friend std::unique_ptr<Detector> NewDetector(int64_t, core::ts::Ts, double, const rt::Clock&);
  Detector(int64_t slots, core::ts::Ts time_threshold, double rate_threshold,
           const rt::Clock& clock);

  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch_;
  ratedetector::Detector rateDetector_;
  core::ts::Ts timeThreshold_;
};

// The sketch holds the larger of `slots` and 2 × rate threshold × time threshold keys.
std::unique_ptr<Detector> NewDetector(int64_t slots, core::ts::Ts time_threshold,
                                      double rate_threshold,
                                      const rt::Clock& clock = rt::RealClock());

}  // namespace zr::queryagent::tagrate
