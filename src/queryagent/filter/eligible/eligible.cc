/*
 * Judges an event by its action, cursor flag, text and tags, adding flags to the verdict so far.
 */
#include "queryagent/filter/eligible/eligible.h"

namespace zr::queryagent::filter::eligible {

Result EligibleFilter::Check(std::chrono::system_clock::time_point, const Event& e, Result r) {
  const std::string& action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r | DROP;
  // Set before the tag scan, so an explain request without text leaves with both flags, 0x21.
  if (e.TextIsEmpty()) r = r | UNIMPORTANT;
  for (const auto& tag : e.Tags()) {
    if (tag.Name == "bmopts" && tag.Value == "sampleexplain") return r | DROP;
  }
  return r;
}

std::shared_ptr<Filter> New() { return std::make_shared<EligibleFilter>(); }

}  // namespace zr::queryagent::filter::eligible
