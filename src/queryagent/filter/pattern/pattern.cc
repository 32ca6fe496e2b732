/*
 * Compiles up to two patterns in New and searches each event's text with them in Check. A pattern
 * that fails to compile ends New with an error, so no filter is built from it.
 */
#include "queryagent/filter/pattern/pattern.h"

namespace zr::queryagent::filter::pattern {

bool PatternFilter::CanSample(std::string_view text) const {
  // Asked first, so a text that both patterns match is refused.
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

Result PatternFilter::Check(std::chrono::system_clock::time_point, const Event& e, Result r) {
  return CanSample(e.Text()) ? r : Result(r | DROP);
}

rt::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist,
                                               const std::string& blacklist) {
  RE2::Options opts;
  // RE2 logs bad patterns by default; here the message travels in the returned error instead.
  opts.set_log_errors(false);
  std::unique_ptr<RE2> lists[2];
  const std::string* texts[2] = {&whitelist, &blacklist};
  const char* names[2] = {"whitelist", "blacklist"};
  for (int i = 0; i < 2; i++) {
    // The pointer stays null, which CanSample reads as no restriction from this list.
    if (texts[i]->empty()) continue;
    lists[i] = std::make_unique<RE2>(*texts[i], opts);
    if (!lists[i]->ok()) {
      return rt::Err(std::string("Invalid ") + names[i] + " pattern: " + lists[i]->error());
    }
  }
  return std::make_shared<PatternFilter>(std::move(lists[0]), std::move(lists[1]));
}

}  // namespace zr::queryagent::filter::pattern
