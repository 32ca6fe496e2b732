// Samples a query with a chance that grows with the time since its id was last seen, reaching
// certainty after the sample interval; at most 5 samples are granted in one second.
#pragma once

#include <functional>

#include "core/stats/sketch/lastseen32/sketch.h"
#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::probability {

// Uniform draws from [0, 1).
using Uniform = std::function<double()>;

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sample_interval, int64_t slots, Uniform uniform);
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  Uniform uniform_;
};

// The process's pseudo-random source.
Uniform DefaultUniform();

// The pass-through filter when the interval is below 1 s or there are no slots.
std::shared_ptr<Filter> New(double sample_interval, int64_t slots,
                            Uniform uniform = DefaultUniform());

}  // namespace zr::queryagent::filter::probability
