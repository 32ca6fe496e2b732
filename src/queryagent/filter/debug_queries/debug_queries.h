// Samples every event of the query ids being debugged, as important.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// The pass-through filter when no id other than 0 is given.
std::shared_ptr<Filter> New(const std::set<uint64_t>& ids);

}  // namespace zr::queryagent::filter::debug_queries
