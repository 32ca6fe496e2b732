/*
 * Adds SAMPLE and IMPORTANT to events whose query id is in a fixed set, and leaves other verdicts
 * alone.
 */
#include "queryagent/filter/debug_queries/debug_queries.h"

namespace zr::queryagent::filter::debug_queries {

Result DebugQueriesFilter::Check(std::chrono::system_clock::time_point, const Event& e, Result r) {
  return ids_.contains(e.QueryID()) ? Result(r | SAMPLE | IMPORTANT) : r;
}

std::shared_ptr<Filter> New(const std::set<uint64_t>& ids) {
  std::unordered_set<uint64_t> kept;
  for (uint64_t id : ids) {
    // Id 0 is left out, so events carrying it are never picked.
    if (id != 0) kept.insert(id);
  }
  if (kept.empty()) return NewDummyFilter();
  return std::make_shared<DebugQueriesFilter>(std::move(kept));
}

}  // namespace zr::queryagent::filter::debug_queries
