// Each minute passes at most `max` important samples, at most one for any query id, and,
// separately, at most `max` audit samples.
#pragma once

#include "core/stats/sketch/lastseen32/sketch.h"
#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t n);
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // the minute of each id's last sample
  uint32_t last_ = 0;                                // minute number
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// The pass-through filter for n below 1.
std::shared_ptr<Filter> New(int64_t n);

}  // namespace zr::queryagent::filter::limit
