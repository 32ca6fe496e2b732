/*
 * Thins out important samples by the clock minute. Check keeps two budgets, refilled together when
 * the minute changes, and a sketch of the minute in which a query id last passed.
 */
#include "queryagent/filter/limit/limit.h"

#include "core/ts/ts.h"
#include "log/log.h"

namespace zr::queryagent::filter::limit {

LimitFilter::LimitFilter(uint32_t n)
    : sampled_(core::stats::sketch::lastseen32::NewSketch(n)),
      remaining_(n),
      auditedRemaining_(n),
      max_(n) {}

Result LimitFilter::Check(std::chrono::system_clock::time_point t, const Event& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  // A reference, so the refill below is seen by the decrement after it.
  uint32_t& counter = audit ? auditedRemaining_ : remaining_;
  const uint32_t minute = core::ts::FromTime(t) / 60;
  // SAMPLE gives way to RATELIMITED and the other flags stay: 0x6 becomes 0x14.
  auto withheld = [&] { return Result((r & ~SAMPLE) | RATELIMITED); };
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return withheld();
  }
  if (audit) {
    counter--;
    return r;
  }
  // One important sample per query id and minute.
  if (sampled_.Lookup(e.QueryID()) == last_) return withheld();
  // Recorded only for a sample that passes; a withheld repeat uses up no budget.
  sampled_.Update(e.QueryID(), last_);
  counter--;
  return r;
}

std::shared_ptr<Filter> New(int64_t n) {
  if (n < 1) return NewDummyFilter();
  return std::make_shared<LimitFilter>(uint32_t(n));
}

}  // namespace zr::queryagent::filter::limit
