/*
 * Turns each tag sighting into a hash key, asks the sketch when that key was last seen, and passes
 * the sighting to the rate detector only if it counts as new.
 */
#include "queryagent/tagrate/tagrate.h"

#include <algorithm>

#include "core/stats/sketch/setbyte/setbyte.h"

namespace zr::queryagent::tagrate {

namespace sketch = core::stats::sketch;

Detector::Detector(int64_t slots, core::ts::Ts time_threshold, double rate_threshold,
                   const rt::Clock& clock)
    : sketch_(sketch::lastseen32p::NewSketch(
          std::max(slots, int64_t(2 * rate_threshold * double(time_threshold))))),
      rateDetector_(ratedetector::New(rate_threshold, clock)),
      timeThreshold_(time_threshold) {}

std::unique_ptr<Detector> NewDetector(int64_t slots, core::ts::Ts time_threshold,
                                      double rate_threshold, const rt::Clock& clock) {
  return std::unique_ptr<Detector>(new Detector(slots, time_threshold, rate_threshold, clock));
}

void Detector::AddTag(std::string_view name, std::string_view value, core::ts::Ts t) {
  using sketch::setbyte::Crc64;
  const uint64_t key = Crc64(value, Crc64("=", Crc64(name)));
  auto [last, certainty] = sketch_->LookupAndUpdate(key, t);
  // Anything short of a definite earlier sighting counts. With a threshold of 60 and the last
  // sighting at 0, time 59 is dropped and time 60 counts.
  if (certainty != sketch::lastseen32p::kDefinitely || core::ts::Ts(t - timeThreshold_) >= last) {
    rateDetector_.Inc(1, core::ts::Time(t));
  }
}

}  // namespace zr::queryagent::tagrate
