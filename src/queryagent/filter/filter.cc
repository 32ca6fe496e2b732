/*
 * Turns verdicts into text and passes a verdict along a row of filters. NewFilterChain sorts out
 * entries without effect once, so Check can call each remaining filter without a null test.
 */
#include "queryagent/filter/filter.h"

namespace zr::queryagent::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  // The opening bracket is one character, so a longer string already holds a name and needs a
  // separator.
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

std::shared_ptr<Filter> NewDummyFilter() { return std::make_shared<DummyFilter>(); }

Result FilterChain::Check(std::chrono::system_clock::time_point t, const Event& e) const {
  Result r;
  for (const auto& f : filters_) {
    // Each filter's answer replaces the verdict, so a filter must pass on the flags it wants kept.
    r = f->Check(t, e, r);
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::shared_ptr<Filter>> filters) {
  FilterChain c;
  for (auto& f : filters) {
    if (f && !dynamic_cast<DummyFilter*>(f.get())) c.filters_.push_back(std::move(f));
  }
  return c;
}

}  // namespace zr::queryagent::filter
