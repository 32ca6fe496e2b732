/*
 * Promotes failures to important samples and settles what happens to malformed queries.
 */
#include "queryagent/filter/query_error/query_error.h"

#include "core/ident/ident.h"

namespace zr::queryagent::filter::query_error {

Result ErrorFilter::Check(std::chrono::system_clock::time_point, const Event& e, Result r) {
  static const uint64_t kMalformed = core::ident::IDFromString("malformed query");
  // Tested before the malformed id, so a malformed query with an error is sampled even without
  // text.
  if (!e.Error().empty() || e.Warnings() != 0) return r | SAMPLE | IMPORTANT;
  if (e.QueryID() == kMalformed) return e.TextIsEmpty() ? r | DROP : r | SAMPLE | IMPORTANT;
  return r;
}

std::shared_ptr<Filter> New() { return std::make_shared<ErrorFilter>(); }

}  // namespace zr::queryagent::filter::query_error
