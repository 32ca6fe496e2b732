// Audits the queries whose text matches a pattern: each one, once it has matched, is sampled as
// important at most once a second, even when later texts of it no longer match.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>

#include "core/stats/sketch/lastseen32/sketch.h"
#include "proto/utils/u64lru/lru.h"
#include "queryagent/filter/filter.h"
#include "rt/result.h"

namespace zr::queryagent::filter::audit {

class AuditFilter final : public Filter {
 public:
  AuditFilter(std::unique_ptr<RE2> pattern, int64_t max_audited);
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // the second of each id's last sample
  // The ids that matched. Distinct keys in the traffic could make a plain set grow without end,
  // so it keeps the most recently seen ones; a forgotten id is audited again once its text
  // matches again.
  proto::utils::u64lru::Lru audited_;
  std::unique_ptr<RE2> pattern_;
};

// Compiles the pattern (searched anywhere in the text); the error is "Invalid audit pattern: "
// and the compiler's message. The filter remembers at most max_audited matching ids (at least 1).
rt::Result<std::shared_ptr<AuditFilter>> New(const std::string& pattern, int64_t max_audited);

}  // namespace zr::queryagent::filter::audit
