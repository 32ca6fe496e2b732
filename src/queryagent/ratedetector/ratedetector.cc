/*
 * Closes a 90-second bucket of Unix time when an increment lands in a different one, and keeps the
 * closed bucket's average, its change and the run of high averages. Only Inc changes this state,
 * so HighRate, Rate and String answer from the last bucket change however long ago it was, while
 * Primed also reads the clock.
 */
#include "queryagent/ratedetector/ratedetector.h"

#include "rt/text.h"

namespace zr::queryagent::ratedetector {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Integer division rounding toward zero, as the bucket numbers have always been computed.
int64_t Bucket(int64_t s, int64_t width) { return s / width; }

}  // namespace

Detector::Detector(double threshold, const rt::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(UnixSeconds(clock.Now())) {}

Detector New(double threshold, const rt::Clock& clock) { return Detector(threshold, clock); }

void Detector::Inc(double value, std::chrono::system_clock::time_point t) {
  const int64_t s = UnixSeconds(t);
  if (Bucket(s, bucketWidth_) != Bucket(currentTime_, bucketWidth_)) {
    // Judged on the bucket finished before, so the verdict lags one bucket.
    iterationsOverThreshold_ = previousAvgRate_ >= threshold_ ? iterationsOverThreshold_ + 1 : 0;
    const double previous = previousAvgRate_;
    // Divides by the seconds that saw an increment, not by 90; the very first call closes an empty
    // bucket and gets 0.
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - previous;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += value;
  // A repeated second adds its value but is not counted again.
  if (currentTime_ < s) numSeconds_++;
  currentTime_ = s;
}

// With threshold 10, averages 20, 20, 20, 19.6 count as high, but a last one of 19.5 makes decay_
// exactly -0.5 and does not.
bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

double Detector::Rate() const {
  if (HighRate() || previousAvgRate_ < threshold_) return previousAvgRate_;
  return threshold_ - 1;
}

// Needs 180 seconds since construction, or 360 while a run of high buckets is being counted.
bool Detector::Primed() const {
  const int64_t buckets = (UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

std::string Detector::String() const {
  return rt::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_,
                     HighRate());
}

}  // namespace zr::queryagent::ratedetector
