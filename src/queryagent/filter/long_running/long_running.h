// Marks an event that took longer than a threshold as an important sample, and one whose
// duration the decoder clamped (0 or 1000 ns) as unimportant.
#pragma once

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  double threshold_;
};

// The pass-through filter unless the threshold is above 0.
std::shared_ptr<Filter> New(double threshold_seconds);

}  // namespace zr::queryagent::filter::long_running
