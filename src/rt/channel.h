// Channel: the one queue type between tasks. Bounded, closable, FIFO.
//
//   Send(v)        blocks while full; false (v dropped) once closed. Never throws.
//   TrySend(v)     kOk, kFull or kClosed without blocking.
//   Recv()         blocks; std::nullopt once closed and drained (items queued before Close drain
//                  in order first).
//   TryRecv(out)   kOk, kEmpty or kClosed (closed and drained).
//   RecvUntil(out, deadline, clock)  kOk, kTimeout or kClosed.
//   Close()        idempotent; wakes every blocked sender and receiver and every Select.
//
// Select(deadline, {RecvCase(a, x), RecvCase(b, y)}) waits until one of the channels has an item
// or is closed and drained, or the deadline passes; see SelectResult.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/clock.h"

namespace zr::rt {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kTimeout, kClosed };

namespace detail {

// Someone blocked in Select over several channels.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  void Wake() {
    std::lock_guard g(mu);
    signaled = true;
    cv.notify_one();
  }
};

// What Select needs of a channel, independent of its item type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(SelectWaiter* w) = 0;
  virtual void RemoveWaiter(SelectWaiter* w) = 0;
};

}  // namespace detail

template <class T>
class Channel : public detail::Selectable {
 public:
  // A capacity below 1 is taken as 1.
  explicit Channel(size_t capacity)
      : cap_(std::max<size_t>(capacity, 1)), ring_(std::max<size_t>(cap_, 2)), slots_(new Slot[ring_]) {
    for (size_t i = 0; i < ring_; i++) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T v) { return SendImpl(v, std::nullopt, RealClock()) == SendStatus::kOk; }

  // Send that gives up at `deadline`: kOk, kFull (timed out) or kClosed.
  SendStatus SendUntil(T v, Clock::time_point deadline, const Clock& clock = RealClock()) {
    return SendImpl(v, deadline, clock);
  }

  SendStatus TrySend(T v) {
    SendStatus st = TryPush(v);
    if (st == SendStatus::kOk) WakeReceivers();
    return st;
  }

  std::optional<T> Recv() {
    std::optional<T> out;
    RecvImpl(out, std::nullopt, RealClock());
    return out;
  }

  RecvStatus TryRecv(T& out) {
    std::optional<T> o;
    RecvStatus st = TryPop(o);
    if (st == RecvStatus::kOk) {
      out = std::move(*o);
      WakeSenders();
    }
    return st;
  }

  RecvStatus RecvUntil(T& out, Clock::time_point deadline, const Clock& clock = RealClock()) {
    std::optional<T> o;
    RecvStatus st = RecvImpl(o, deadline, clock);
    if (st == RecvStatus::kOk) out = std::move(*o);
    return st;
  }

  template <class Rep, class Period>
  RecvStatus RecvFor(T& out, std::chrono::duration<Rep, Period> d, const Clock& clock = RealClock()) {
    return RecvUntil(out, clock.Now() + std::chrono::duration_cast<Clock::duration>(d), clock);
  }

  // True when this call closed the channel.
  bool Close() {
    uint64_t prev = enq_.fetch_or(kClosedBit, std::memory_order_acq_rel);
    if (prev & kClosedBit) return false;
    {
      std::lock_guard g(mu_);
      for (auto* w : waiters_) w->Wake();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    return true;
  }

  bool Closed() const { return enq_.load(std::memory_order_acquire) & kClosedBit; }
  size_t Size() const {
    uint64_t e = enq_.load(std::memory_order_acquire) & ~kClosedBit;
    uint64_t d = deq_.load(std::memory_order_acquire);
    return e > d ? size_t(e - d) : 0;
  }
  size_t Capacity() const { return cap_; }

  void AddWaiter(detail::SelectWaiter* w) override {
    std::lock_guard g(mu_);
    waiters_.push_back(w);
    recv_waiters_.fetch_add(1, std::memory_order_acq_rel);
  }
  void RemoveWaiter(detail::SelectWaiter* w) override {
    std::lock_guard g(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    recv_waiters_.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  // A bounded ring in which every slot carries a sequence number (the position it expects
  // next), so a producer and a consumer touch different slots without a lock. The closed flag
  // lives in the enqueue position: once it is set no enqueue can claim a slot, so "closed and
  // empty" is final and an item is never accepted after a receiver saw the end.
  struct Slot {
    std::atomic<uint64_t> seq;
    std::optional<T> val;
  };
  static constexpr uint64_t kClosedBit = uint64_t(1) << 63;

  SendStatus TryPush(T& v) {
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    Slot* slot;
    while (true) {
      if (pos & kClosedBit) return SendStatus::kClosed;
      if (ring_ != cap_ && pos - deq_.load(std::memory_order_acquire) >= cap_) return SendStatus::kFull;
      slot = &slots_[pos % ring_];
      uint64_t seq = slot->seq.load(std::memory_order_acquire);
      int64_t dif = int64_t(seq - pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return SendStatus::kFull;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    slot->val.emplace(std::move(v));
    slot->seq.store(pos + 1, std::memory_order_release);
    return SendStatus::kOk;
  }

  RecvStatus TryPop(std::optional<T>& out) {
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    Slot* slot;
    while (true) {
      slot = &slots_[pos % ring_];
      uint64_t seq = slot->seq.load(std::memory_order_acquire);
      int64_t dif = int64_t(seq - (pos + 1));
      if (dif == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        uint64_t e = enq_.load(std::memory_order_acquire);
        // Closed and every claimed slot taken: the end. A claimed but unpublished slot is
        // still coming.
        if ((e & kClosedBit) && (e & ~kClosedBit) == pos) return RecvStatus::kClosed;
        return RecvStatus::kEmpty;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    out.emplace(std::move(*slot->val));
    slot->val.reset();
    slot->seq.store(pos + ring_, std::memory_order_release);
    return RecvStatus::kOk;
  }

  bool CanSend() const {
    uint64_t e = enq_.load(std::memory_order_acquire);
    if (e & kClosedBit) return true;
    if (ring_ != cap_ && e - deq_.load(std::memory_order_acquire) >= cap_) return false;
    return slots_[e % ring_].seq.load(std::memory_order_acquire) == e;
  }
  bool CanRecv() const {
    uint64_t d = deq_.load(std::memory_order_acquire);
    if (slots_[d % ring_].seq.load(std::memory_order_acquire) == d + 1) return true;
    uint64_t e = enq_.load(std::memory_order_acquire);
    return (e & kClosedBit) && (e & ~kClosedBit) == d;
  }

  // A short spin before blocking: the other end usually frees a slot or brings an item within
  // a few hundred nanoseconds, and a futex sleep and wake-up per item costs far more.
  template <class F>
  static bool SpinFor(F ready) {
    for (int i = 0; i < 256; i++) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return false;
  }

  // Waiters count themselves (a read-modify-write) before their last check under the lock;
  // wakers publish, then read the count with a read-modify-write too, so one of the two sees
  // the other; a waker that sees a waiter takes the lock before notifying, so the waiter is
  // either before its check (and sees the change) or inside wait (and is notified).
  void WakeReceivers() {
    if (recv_waiters_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    {
      std::lock_guard g(mu_);
      for (auto* w : waiters_) w->Wake();
    }
    not_empty_.notify_all();
  }
  void WakeSenders() {
    if (send_waiters_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    { std::lock_guard g(mu_); }
    not_full_.notify_all();
  }

  SendStatus SendImpl(T& v, std::optional<Clock::time_point> deadline, const Clock& clock) {
    while (true) {
      SendStatus st = TryPush(v);
      if (st == SendStatus::kOk) {
        WakeReceivers();
        return st;
      }
      if (st == SendStatus::kClosed) return st;
      if (SpinFor([&] { return CanSend(); })) continue;
      std::unique_lock lk(mu_);
      send_waiters_.fetch_add(1, std::memory_order_acq_rel);
      bool ready = CanSend();
      if (!ready) {
        if (deadline) {
          ready = clock.WaitUntil(lk, not_full_, *deadline, [&] { return CanSend(); });
        } else {
          not_full_.wait(lk, [&] { return CanSend(); });
          ready = true;
        }
      }
      send_waiters_.fetch_sub(1, std::memory_order_acq_rel);
      if (!ready) return SendStatus::kFull;
    }
  }

  RecvStatus RecvImpl(std::optional<T>& out, std::optional<Clock::time_point> deadline,
                      const Clock& clock) {
    while (true) {
      RecvStatus st = TryPop(out);
      if (st == RecvStatus::kOk) {
        WakeSenders();
        return st;
      }
      if (st == RecvStatus::kClosed) return st;
      if (SpinFor([&] { return CanRecv(); })) continue;
      std::unique_lock lk(mu_);
      recv_waiters_.fetch_add(1, std::memory_order_acq_rel);
      bool ready = CanRecv();
      if (!ready) {
        if (deadline) {
          ready = clock.WaitUntil(lk, not_empty_, *deadline, [&] { return CanRecv(); });
        } else {
          not_empty_.wait(lk, [&] { return CanRecv(); });
          ready = true;
        }
      }
      recv_waiters_.fetch_sub(1, std::memory_order_acq_rel);
      if (!ready) return RecvStatus::kTimeout;
    }
  }

  const size_t cap_;
  const size_t ring_;  // at least 2: with one slot, "item ready" and "slot free" would read alike
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> enq_{0};
  alignas(64) std::atomic<uint64_t> deq_{0};
  alignas(64) std::atomic<int> recv_waiters_{0};
  std::atomic<int> send_waiters_{0};
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<detail::SelectWaiter*> waiters_;
};

// One receive case of Select: on success the item is moved into `out`.
struct RecvCase {
  detail::Selectable* ch;
  std::function<RecvStatus()> try_recv;
  template <class T>
  RecvCase(Channel<T>& c, T& out) : ch(&c), try_recv([&c, &out] { return c.TryRecv(out); }) {}
};

struct SelectResult {
  int index = -1;     // the case that fired; -1 when the deadline passed
  bool ok = false;    // true: an item was received; false: that channel is closed and drained
  bool timeout() const { return index < 0; }
};

// Cases are tried in order, so an earlier case wins when several are ready.
SelectResult Select(std::initializer_list<RecvCase> cases,
                    std::optional<Clock::time_point> deadline = std::nullopt,
                    const Clock& clock = RealClock());
SelectResult Select(const std::vector<RecvCase>& cases,
                    std::optional<Clock::time_point> deadline = std::nullopt,
                    const Clock& clock = RealClock());

}  // namespace zr::rt
