// Marks an event that failed or warned as an important sample; a malformed query is sampled when
// it has text and dropped when it has none.
#pragma once

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;
};

std::shared_ptr<Filter> New();

}  // namespace zr::queryagent::filter::query_error
