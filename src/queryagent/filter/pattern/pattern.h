// Drops the queries whose text a blacklist pattern matches anywhere, or a whitelist pattern
// matches nowhere.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "queryagent/filter/filter.h"
#include "rt/result.h"

namespace zr::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(std::chrono::system_clock::time_point t, const Event& e, Result r) override;
  bool CanSample(std::string_view text) const;

 private:
  std::unique_ptr<RE2> whitelist_;  // absent: every text
  std::unique_ptr<RE2> blacklist_;  // absent: no text
};

// An empty text leaves its list out. Errors: "Invalid whitelist pattern: " or "Invalid blacklist
// pattern: " and the compiler's message; the whitelist is compiled first.
rt::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist,
                                               const std::string& blacklist);

}  // namespace zr::queryagent::filter::pattern
