/*
 * Hands out the filter through its base type, ready for a chain.
 */
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"

namespace zr::queryagent::filter::drop_unsampled {

std::shared_ptr<Filter> New() { return std::make_shared<DropUnsampledFilter>(); }

}  // namespace zr::queryagent::filter::drop_unsampled
