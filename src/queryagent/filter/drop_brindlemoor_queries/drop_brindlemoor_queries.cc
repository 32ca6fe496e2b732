/*
 * Adds DROP to the verdict when the event's text contains the marker anywhere, in exactly that
 * case; flags set earlier in r remain.
 */
#include "queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"

namespace zr::queryagent::filter::drop_brindlemoor_queries {

Result DropBrindlemoorQueriesFilter::Check(std::chrono::system_clock::time_point, const Event& e,
                                           Result r) {
  return e.Text().find("sampleexplain") == std::string::npos ? r : Result(r | DROP);
}

std::shared_ptr<Filter> New() { return std::make_shared<DropBrindlemoorQueriesFilter>(); }

}  // namespace zr::queryagent::filter::drop_brindlemoor_queries
