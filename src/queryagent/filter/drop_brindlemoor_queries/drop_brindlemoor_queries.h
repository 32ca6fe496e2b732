// Drops the queries the sibling metrics agent sends itself to explain samples: their text
// carries "sampleexplain".
#pragma once

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::drop_brindlemoor_queries {

class DropBrindlemoorQueriesFilter final : public Filter {
 public:
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;
};

std::shared_ptr<Filter> New();

}  // namespace zr::queryagent::filter::drop_brindlemoor_queries
