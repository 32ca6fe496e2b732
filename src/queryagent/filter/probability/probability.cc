/*
 * Weighs the time since a query id was recorded against a random draw, then applies a budget per
 * second.
 */
#include "queryagent/filter/probability/probability.h"

#include "core/ts/ts.h"
#include "rt/random.h"

namespace zr::queryagent::filter::probability {

ProbabilityFilter::ProbabilityFilter(double sample_interval, int64_t slots, Uniform uniform)
    : sampleInterval_(sample_interval),
      sketch_(core::stats::sketch::lastseen32::NewSketch(slots)),
      uniform_(std::move(uniform)) {}

Result ProbabilityFilter::Check(std::chrono::system_clock::time_point t, const Event& e, Result r) {
  const uint32_t now = core::ts::FromTime(t);
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  if (last == now) return r;
  const double gap = double(uint32_t(now - last));
  // Leaves before the update, so the gap of an unimportant event keeps growing until the interval
  // is reached.
  if (r.Unimportant() && gap < sampleInterval_) return r;
  // With a gap of 180 and an interval of 360, a draw of 0.5 or more wins; at 360 any draw does.
  if (gap / sampleInterval_ >= 1 - uniform_()) {
    if (rateLimitTime_ != now) {
      rateLimitTime_ = now;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      rateLimitRemaining_--;
      r = r | SAMPLE;
    }
  }
  // Refused events are recorded too, which starts their gap anew.
  sketch_.Update(id, now);
  return r;
}

Uniform DefaultUniform() { return [] { return rt::RandomFloat(); }; }

std::shared_ptr<Filter> New(double sample_interval, int64_t slots, Uniform uniform) {
  if (sample_interval < 1 || slots <= 0) return NewDummyFilter();
  return std::make_shared<ProbabilityFilter>(sample_interval, slots, std::move(uniform));
}

}  // namespace zr::queryagent::filter::probability
