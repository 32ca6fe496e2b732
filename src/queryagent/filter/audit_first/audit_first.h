// Audits every (query, user) pair when first seen, and again after an hour without it.
#pragma once

#include "core/stats/sketch/lastseen32/sketch.h"
#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::auditfirst {

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(int64_t slots);
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  core::stats::sketch::lastseen32::Sketch sketch_;
};

// A filter whose sketch holds `slots` pairs. Panics "NewSketch unsupported size" above the
// sketch's largest size.
std::shared_ptr<Filter> New(int64_t slots);

}  // namespace zr::queryagent::filter::auditfirst
