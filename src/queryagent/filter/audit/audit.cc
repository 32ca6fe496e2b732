/*
 * The text is matched against the pattern only while the query id is absent from audited_; after a
 * match the id alone qualifies an event. Qualifying events then pass a per-second gate held in
 * sampled_, and the incoming verdict bits are kept on each path.
 */
#include "queryagent/filter/audit/audit.h"

#include <algorithm>

#include "core/ts/ts.h"

namespace zr::queryagent::filter::audit {

AuditFilter::AuditFilter(std::unique_ptr<RE2> pattern, int64_t max_audited)
    : sampled_(core::stats::sketch::lastseen32::NewSketch(128)),
      audited_(proto::utils::u64lru::IdxType(std::clamp<int64_t>(max_audited, 1, UINT32_MAX - 1))),
      pattern_(std::move(pattern)) {}

Result AuditFilter::Check(std::chrono::system_clock::time_point t, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  // A hit skips the regex and also renews the id's place among the recent ones, so an active id
  // outlasts idle ones.
  if (!audited_.Touch(id)) {
    if (!RE2::PartialMatch(e.Text(), *pattern_)) return r;
    audited_.Push(id);
  }
  const uint32_t now = core::ts::FromTime(t);
  // With 100 stored, checks at second 100, or at 99 if time steps back, are withheld; 101 samples
  // again.
  if (sampled_.Lookup(id) >= now) return r | IMPORTANT | AUDIT | RATELIMITED;
  sampled_.Update(id, now);
  return r | SAMPLE | IMPORTANT | AUDIT;
}

rt::Result<std::shared_ptr<AuditFilter>> New(const std::string& pattern, int64_t max_audited) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return rt::Err("Invalid audit pattern: " + re->error());
  return std::make_shared<AuditFilter>(std::move(re), max_audited);
}

}  // namespace zr::queryagent::filter::audit
