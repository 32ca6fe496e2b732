// Drops what is not a sampleable query (another action, a cursor operation, an explain request
// of the sibling agent) and marks an event without text as unimportant.
#pragma once

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;
};

std::shared_ptr<Filter> New();

}  // namespace zr::queryagent::filter::eligible
