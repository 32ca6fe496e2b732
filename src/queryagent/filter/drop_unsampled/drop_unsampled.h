// Drops every event that no earlier filter chose for a sample.
#pragma once

#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(std::chrono::system_clock::time_point, const Event&, Result r) override {
    return r.Sample() ? r : Result(r | DROP);
  }
};

std::shared_ptr<Filter> New();

}  // namespace zr::queryagent::filter::drop_unsampled
