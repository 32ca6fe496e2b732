#include "proto/query/batcher.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "rt/task.h"

namespace zr::proto::query {
namespace {

std::atomic<uint64_t> g_next_id{1};

// The calling thread's slots, one per batcher it has added to (nearly always one). When the
// thread ends its slots are marked so, and the batcher lets go of them once they are empty.
struct ThreadSlots {
  std::vector<std::pair<uint64_t, std::shared_ptr<EventBatcher::Slot>>> slots;
  ~ThreadSlots() {
    for (auto& [id, s] : slots) {
      std::lock_guard g(s->mu);
      s->ended = true;
    }
  }
};
thread_local ThreadSlots t_slots;

}  // namespace

EventBatcher::EventBatcher(QueryEventChannel* out, size_t batch, std::chrono::nanoseconds linger)
    : out_(out),
      batch_(std::max<size_t>(batch, 1)),
      linger_(linger),
      id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {
  flusher_ = rt::Go("EventBatcher", [this] { Run(); });
}

EventBatcher::~EventBatcher() {
  {
    std::lock_guard g(flush_mu_);
    stop_ = true;
  }
  flush_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  FlushAll(std::nullopt);
}

EventBatcher::Slot& EventBatcher::MySlot() {
  for (auto& [id, s] : t_slots.slots) {
    if (id == id_) return *s;
  }
  auto s = std::make_shared<Slot>();
  s->held.reserve(batch_);
  s->spare.reserve(batch_);
  {
    std::lock_guard g(slots_mu_);
    slots_.push_back(s);
  }
  t_slots.slots.emplace_back(id_, s);
  return *s;
}

void EventBatcher::ShipLocked(Slot& s) {
  if (s.held.empty()) return;
  s.held.swap(s.spare);
  out_->SendAll(std::make_move_iterator(s.spare.begin()), std::make_move_iterator(s.spare.end()));
  s.spare.clear();
}

void EventBatcher::Add(QueryEventPtr ev) {
  Slot& s = MySlot();
  bool started;
  {
    std::lock_guard g(s.mu);
    s.held.push_back(std::move(ev));
    started = s.held.size() == 1;
    if (started) s.since = std::chrono::steady_clock::now();
    if (s.held.size() >= batch_) {
      ShipLocked(s);
      started = false;
    }
  }
  if (started && !armed_hint_.load(std::memory_order_relaxed)) Arm();
}

void EventBatcher::Arm() {
  {
    std::lock_guard g(flush_mu_);
    if (armed_) return;
    armed_ = true;
    armed_hint_.store(true, std::memory_order_relaxed);
  }
  flush_cv_.notify_one();
}

void EventBatcher::Flush() { FlushAll(std::nullopt); }

bool EventBatcher::FlushAll(std::optional<std::chrono::steady_clock::time_point> due) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard g(slots_mu_);
    slots = slots_;
  }
  bool some_ended = false, pending = false;
  for (auto& s : slots) {
    std::lock_guard g(s->mu);
    if (!due || (!s->held.empty() && *due - s->since >= linger_)) ShipLocked(*s);
    pending = pending || !s->held.empty();
    some_ended = some_ended || s->ended;
  }
  if (some_ended) {
    // A slot whose thread has ended gets no more events: once empty it goes.
    std::lock_guard g(slots_mu_);
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) {
      std::lock_guard sg(s->mu);
      return s->ended && s->held.empty();
    });
  }
  return pending;
}

void EventBatcher::Run() {
  std::unique_lock lk(flush_mu_);
  for (;;) {
    flush_cv_.wait(lk, [&] { return armed_ || stop_; });
    if (stop_) return;
    // The batch that armed the flusher grows for `linger`, then goes whatever its size.
    if (flush_cv_.wait_for(lk, linger_, [&] { return stop_; })) return;
    // Cleared before the round: a thread that starts a batch after its slot was looked at
    // arms the next round.
    armed_ = false;
    armed_hint_.store(false, std::memory_order_relaxed);
    lk.unlock();
    const bool pending = FlushAll(std::chrono::steady_clock::now());
    lk.lock();
    if (pending) {
      // Batches younger than `linger` are left to fill; the next round comes for them without
      // their threads having to call for it.
      armed_ = true;
      armed_hint_.store(true, std::memory_order_relaxed);
    }
  }
}

}  // namespace zr::proto::query
