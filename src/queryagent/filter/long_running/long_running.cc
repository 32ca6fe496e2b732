/*
 * Compares the duration in seconds with the threshold, which must be exceeded, not just reached.
 */
#include "queryagent/filter/long_running/long_running.h"

namespace zr::queryagent::filter::long_running {

Result LongRunningFilter::Check(std::chrono::system_clock::time_point, const Event& e, Result r) {
  const auto d = e.Duration();
  if (threshold_ < std::chrono::duration<double>(d).count()) return r | SAMPLE | IMPORTANT;
  if (d.count() == 0 || d.count() == 1000) return r | UNIMPORTANT;
  return r;
}

std::shared_ptr<Filter> New(double threshold_seconds) {
  // Written as a negation so that NaN, which fails every ordered comparison, also gives the
  // pass-through filter.
  if (!(threshold_seconds > 0)) return NewDummyFilter();
  return std::make_shared<LongRunningFilter>(threshold_seconds);
}

}  // namespace zr::queryagent::filter::long_running
