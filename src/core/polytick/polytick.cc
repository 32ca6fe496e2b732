/*
 * Runs one background task that sleeps until each tick instant and offers the time to named
 * subscriptions through one-slot queues, replacing a tick still waiting there. Subscriber handles
 * forward their operations to the ticker, whose single mutex guards the subscriptions, the drop
 * counts and the stop flag. A subscription gets ticks from its first C() call until its queue is
 * closed. Stopping closes the queues, but the finish signal waits until the map is empty, so
 * holders must still unsubscribe.
 */
#include "core/polytick/polytick.h"

#include <bit>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/panic.h"
#include "rt/task.h"

namespace zr::core::polytick {
namespace {

using std::chrono::nanoseconds;

// Delivery history of the drop-rate rule: one bit per delivery, 1 = delivered without a drop.
struct MovingAverage {
  uint32_t val = 0;
  // Counts deliveries made without a drop and stays at 31 once there; the drop rule gives no
  // verdict before that.
  uint32_t samples = 0;
  // Always divides by the full 32 bits and truncates: 29 ones give 90, 28 give 87.
  int64_t PercentSuccess() const { return int64_t(std::popcount(val)) * 100 / 32; }
};

// A subscription's state; every field is guarded by the owning ticker's mutex.
struct SubState {
  explicit SubState(std::string n) : name(std::move(n)) {}
  TickChannel ch{1};
  std::string name;
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  // Set while a run of drops lasts, so that the whole run enters the history as one miss.
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int64_t period = 1;
  int64_t ticks_to_skip = 0;
  int64_t min_success_pct = 0;
  MovingAverage success_pct;

  // The flag keeps a queue from being closed twice, since stopping, replacing, nuking and
  // unsubscribing can all reach the same subscription.
  void CloseLocked() {
    if (ch_closed) return;
    ch_closed = true;
    ch.Close();
  }
};

class TickerImpl;

// The ticker stores the SubState and not this handle, so the shared owner pointer forms no cycle.
// A handle still held keeps the ticker alive.
class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::shared_ptr<SubState> st)
      : owner_(std::move(owner)), st_(std::move(st)) {}
  TickChannel& C() override;
  const std::string& Name() const override { return st_->name; }
  void Nuke() override;
  void NukeOnDroppedRate(int pct) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int64_t period, int64_t offset) override;
  void Unsubscribe() override;

 private:
  std::shared_ptr<TickerImpl> owner_;
  std::shared_ptr<SubState> st_;
};

class TickerImpl : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(nanoseconds period, nanoseconds offset, const rt::Clock& clock)
      : period_(period), offset_(offset), clock_(clock) {
    // FirstTick takes a remainder by the period and Loop divides by it, so zero must not get
    // through.
    if (period_ <= nanoseconds::zero()) rt::Panicf("polytick: non-positive period %v", period);
  }
  ~TickerImpl() override {
    // The task only touches this object; stop and join it before the members go.
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }

  // The task captures a plain pointer and does not keep the ticker alive; the join in the
  // destructor is what makes that pointer valid for as long as the task runs.
  void Start() {
    task_ = rt::Go("polytick", [this](std::stop_token st) { Loop(st); });
  }

  int64_t Dropped() const override {
    std::lock_guard g(mu_);
    return dropped_;
  }
  // The total keeps the drops of subscriptions that have left, so it can exceed the sum of the
  // other entries.
  std::map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard g(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : subs_) out[name] = s->dropped;
    out["ticker"] = dropped_;
    return out;
  }
  std::shared_ptr<Subscriber> DrySubscribe(std::string name) override {
    return Add(std::move(name), true);
  }
  Signal& FinishCh() override { return finish_ch_; }
  bool IsSubscribed(std::string_view name) const override {
    std::lock_guard g(mu_);
    return subs_.find(name) != subs_.end();
  }
  void Stop() override {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_ch_.Close();
    task_.request_stop();
    // No tick is delivered after Stop, so the queues can close now rather than when the task
    // notices.
    for (auto& [name, s] : subs_) s->CloseLocked();
    // With subscribers remaining, the last Unsubscribe closes this instead.
    if (subs_.empty()) finish_ch_.Close();
  }
  Signal& StopCh() override { return stop_ch_; }
  bool Stopped() const override {
    std::lock_guard g(mu_);
    return stopped_;
  }
  std::shared_ptr<Subscriber> Subscribe(std::string name) override {
    return Add(std::move(name), false);
  }
  std::shared_ptr<Ticker> WithContext(std::stop_token st) override {
    // Built before the mutex is taken: a token already asked to stop runs the callback inside this
    // constructor, and Stop locks the same mutex.
    auto cb = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(st), std::function<void()>([this] { Stop(); }));
    std::lock_guard g(mu_);
    callbacks_.push_back(std::move(cb));
    return shared_from_this();
  }

  // Subscriber operations, under the ticker's mutex.
  TickChannel& StartSub(SubState& s) {
    std::lock_guard g(mu_);
    s.started = true;
    return s.ch;
  }
  // The map entry stays, so a nuked subscription still holds back the finish signal until it
  // unsubscribes.
  void Nuke(SubState& s) {
    std::lock_guard g(mu_);
    s.CloseLocked();
  }
  void NukeOnDroppedRate(SubState& s, int pct) {
    std::lock_guard g(mu_);
    if (pct >= 1 && pct <= 99) {
      // A pct of 10 demands 90 percent. The history restarts empty, so earlier drops do not count
      // against the new limit.
      s.min_success_pct = 100 - pct;
      s.success_pct = MovingAverage{};
    } else {
      s.min_success_pct = 0;
    }
    s.last_tick_lost = false;
  }
  bool NukedByDroppedRate(const SubState& s) const {
    std::lock_guard g(mu_);
    return s.nuked_by_lost_ticks;
  }
  void SetPeriod(SubState& s, int64_t period, int64_t offset) {
    std::lock_guard g(mu_);
    int64_t old = s.period;
    if (period < 1) {
      s.period = 0;
      // Never counted down, because Deliver passes over a zero period before it looks at the skip
      // count.
      s.ticks_to_skip = -1;
    } else {
      s.period = period;
      // Period 3 with offset 1 skips one tick and delivers the second; offset 2 skips none. An
      // offset outside the period also starts at the next tick.
      s.ticks_to_skip = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
    }
    // A changed period discards the tick queued under the old one without counting it as a drop,
    // and shortens a pending skip by one.
    if (s.period != old && s.started && !s.ch_closed) {
      TimePoint waiting;
      if (s.ch.TryRecv(waiting) == rt::RecvStatus::kOk && s.ticks_to_skip > 0) s.ticks_to_skip--;
    }
  }
  void Unsubscribe(const std::shared_ptr<SubState>& s) {
    std::lock_guard g(mu_);
    if (!s->unsubscribed) {
      s->unsubscribed = true;
      // Only our own entry: a newer subscription of the same name stays.
      auto it = subs_.find(s->name);
      if (it != subs_.end() && it->second == s) subs_.erase(it);
    }
    s->CloseLocked();
    if (stopped_ && subs_.empty()) finish_ch_.Close();
  }

 private:
  std::shared_ptr<Subscriber> Add(std::string name, bool dry) {
    auto st = std::make_shared<SubState>(name);
    {
      std::lock_guard g(mu_);
      auto it = subs_.find(name);
      if (it != subs_.end()) {
        SubState& old = *it->second;
        st->dropped = old.dropped;
        old.CloseLocked();
        old.unsubscribed = true;
      }
      // A closed subscription is entered in the map all the same, which is how a dry one marks a
      // running task.
      if (stopped_ || dry) st->CloseLocked();
      subs_.insert_or_assign(std::move(name), st);
    }
    return std::make_shared<SubscriberImpl>(shared_from_this(), std::move(st));
  }

  TimePoint FirstTick(TimePoint now) const {
    if (offset_ < nanoseconds::zero()) return now + period_;
    int64_t p = period_.count();
    int64_t c = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count() % p;
    // The remainder is negative for times before the epoch; this brings it into 0 up to the
    // period.
    if (c < 0) c += p;
    int64_t off = offset_.count();
    // With period 1000 and offset 500, a remainder of 300 waits 200 and one of 700 waits 800. When
    // the offset equals the period, remainder 0 waits a full 1000.
    int64_t wait = c < off ? off - c : (c > off ? off + p - c : 0);
    return now + nanoseconds(wait);
  }

  void Loop(std::stop_token st) {
    TimePoint next = FirstTick(clock_.Now());
    while (!st.stop_requested()) {
      if (!clock_.SleepUntil(next, st)) break;
      TimePoint t = clock_.Now();
      if (t < next) continue;  // woke early: a tick is never stamped before its instant
      Deliver(t);
      // Steps from the planned instant, so late wake-ups do not add up. With a 1 s period, an
      // instant of 5 s and a wake-up at 8.2 s, this gives 6 s and the catch-up below adds 3 s,
      // making 9 s.
      next += period_;
      // After a stall (or a clock step) skip the instants already past instead of bursting.
      if (next <= t) next += ((t - next) / period_ + 1) * period_;
    }
    // Also covers a task ended by the destructor without a call to Stop.
    std::lock_guard g(mu_);
    for (auto& [name, s] : subs_) s->CloseLocked();
  }

  void Deliver(TimePoint t) {
    std::lock_guard g(mu_);
    // Stop may have run between the wake-up and taking the lock.
    if (stopped_) return;
    for (auto& [name, sp] : subs_) {
      SubState& s = *sp;
      if (!s.started || s.ch_closed) continue;
      if (s.period == 0) continue;
      if (s.ticks_to_skip != 0) {
        s.ticks_to_skip--;
        continue;
      }
      // Period 3 sets 2, so two ticks pass before the next delivery, whether or not the subscriber
      // takes this one.
      s.ticks_to_skip = s.period - 1;
      TimePoint waiting;
      bool rule_on = s.min_success_pct > 0;
      // A tick still here was not taken in time; receiving it empties the slot for the newer one.
      if (s.ch.TryRecv(waiting) == rt::RecvStatus::kOk) {
        s.dropped++;
        dropped_++;
        if (rule_on && !s.last_tick_lost) {
          s.last_tick_lost = true;
          bool full = s.success_pct.samples == 31;
          s.success_pct.val <<= 1;
          // After a history of all ones, four separate misses leave 28 of 32, or 87 percent, which
          // closes a queue that demands 90.
          if (full && s.success_pct.PercentSuccess() < s.min_success_pct) {
            s.nuked_by_lost_ticks = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (rule_on) {
        s.last_tick_lost = false;
        s.success_pct.val = s.success_pct.val << 1 | 1;
        if (s.success_pct.samples < 31) s.success_pct.samples++;
      }
      (void)s.ch.TrySend(t);
    }
  }

  const nanoseconds period_;
  const nanoseconds offset_;
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  // The transparent comparison lets IsSubscribed look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<SubState>, std::less<>> subs_;
  bool stopped_ = false;
  int64_t dropped_ = 0;
  Signal stop_ch_{1};
  Signal finish_ch_{1};
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks_;
  // Last: destroyed (joined) first.
  std::jthread task_;
};

TickChannel& SubscriberImpl::C() { return owner_->StartSub(*st_); }
void SubscriberImpl::Nuke() { owner_->Nuke(*st_); }
void SubscriberImpl::NukeOnDroppedRate(int pct) { owner_->NukeOnDroppedRate(*st_, pct); }
bool SubscriberImpl::NukedByDroppedRate() const { return owner_->NukedByDroppedRate(*st_); }
void SubscriberImpl::SetPeriod(int64_t period, int64_t offset) {
  owner_->SetPeriod(*st_, period, offset);
}
void SubscriberImpl::Unsubscribe() { owner_->Unsubscribe(st_); }

}  // namespace

std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            const rt::Clock& clock) {
  auto t = std::make_shared<TickerImpl>(period, offset, clock);
  t->Start();
  return t;
}

}  // namespace zr::core::polytick
