// Channel: the one queue type between tasks. Bounded, closable, FIFO.
//
//   Send(v)        blocks while full; false (v dropped) once closed. Never throws.
//   TrySend(v)     kOk, kFull or kClosed without blocking.
//   SendAll(a, b), TrySendAll(a, b)  a run of items in order; the wake-ups of the run's items
//                  all go out after it (one for a lone sleeping receiver).
//   Recv()         blocks; std::nullopt once closed and drained (items queued before Close drain
//                  in order first).
//   TryRecv(out)   kOk, kEmpty or kClosed (closed and drained).
//   TryRecvMany(v, max)  appends up to max ready items to v without blocking; how many.
//   RecvUntil(out, deadline, clock)  kOk, kTimeout or kClosed.
//   Close()        idempotent; wakes every blocked sender and receiver and every Select.
//
// Select(deadline, {RecvCase(a, x), RecvCase(b, y)}) waits until one of the channels has an item
// or is closed and drained, or the deadline passes; see SelectResult.
//
// Cost: an end that has to wait spins for a couple of microseconds (not at all when the process
// may run on one CPU only; it yields once instead) and then sleeps. An item or a free slot wakes
// at most one sleeper, and only one that is asleep and not yet woken, so a burst sent to a
// sleeping receiver costs one wake-up, not one per item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "rt/clock.h"
#include "rt/profiling.h"

namespace zr::rt {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kTimeout, kClosed };

namespace detail {

// Someone blocked on one or more channels: a Send or Recv, or a Select over several channels.
// A channel signals a waiter at most once per sleep; the waiter registers again if it has to
// sleep once more.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mu

  // False when it was already signaled. The caller holds the lock of a channel that lists this
  // waiter, which keeps the waiter alive until the notify is done.
  bool Wake() {
    {
      std::lock_guard g(mu);
      if (signaled) return false;
      signaled = true;
    }
    cv.notify_one();
    return true;
  }
  // Waits until signaled or, with a deadline, until the deadline passes; true when signaled.
  bool Wait(std::optional<Clock::time_point> deadline, const Clock& clock) {
    std::unique_lock lk(mu);
    if (!deadline) {
      cv.wait(lk, [&] { return signaled; });
      return true;
    }
    return clock.WaitUntil(lk, cv, *deadline, [&] { return signaled; });
  }
};

// How long a blocked end spins before it sleeps: zero when the process may run on one CPU only
// (the other end cannot run while this one spins). The affinity is read once per process.
std::chrono::nanoseconds SpinBudget();
void YieldCpu();

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins while `ready()` is false, for at most SpinBudget(); true when it became ready.
template <class F>
bool SpinFor(F ready) {
  const std::chrono::nanoseconds budget = SpinBudget();
  if (budget.count() == 0) {
    // One CPU: the other end can only make progress if this one gets off the CPU. It was
    // most likely preempted by this end's wake-up; letting it run on before sleeping makes
    // this end find a batch next time instead of one item per wake-up.
    YieldCpu();
    return ready();
  }
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    for (int i = 0; i < 8; i++) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start >= budget) return ready();
  }
}

// What Select needs of a channel, independent of its item type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
  // Wakes one sleeping receiver when an item (or the end) is ready: called by a Select that may
  // have taken the wake-up meant for this channel and then took its item from another one.
  virtual void PassWake() = 0;
  // The re-check of a registered Select: whether an item may be ready or coming at once, or the
  // channel is closed (see Channel::MayRecv).
  virtual bool MayHaveItem() const = 0;
};

}  // namespace detail

template <class T>
class Channel : public detail::Selectable {
 public:
  // A capacity below 1 is taken as 1.
  explicit Channel(size_t capacity)
      : cap_(std::max<size_t>(capacity, 1)),
        ring_(std::max<size_t>(cap_, 2)),
        slots_(new Slot[ring_]) {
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
    if (st == SendStatus::kOk) WakeOne(recv_list_, recv_count_);
    return st;
  }

  // Sends the items of [first, last) in order, as Send would one by one, but holds back the
  // wake-ups until they are all in, or until this sender has to wait for room: then one call
  // wakes a sleeper for each of them, as many as are asleep (one wake-up for a lone receiver,
  // which takes the rest without sleeping again). Items are moved when the iterators are move
  // iterators. False once the channel is closed; the items from the one that found it closed on
  // are dropped.
  template <class It>
  bool SendAll(It first, It last) {
    size_t unannounced = 0;
    while (first != last) {
      SendStatus st;
      if (const size_t k = PushRun(first, last, st); k > 0) {
        unannounced += k;
        continue;
      }
      WakeUpTo(recv_list_, recv_count_, unannounced);
      unannounced = 0;
      if (st == SendStatus::kClosed) return false;
      T v = *first;
      if (SendImpl(v, std::nullopt, RealClock()) != SendStatus::kOk) return false;
      ++first;
    }
    WakeUpTo(recv_list_, recv_count_, unannounced);
    return true;
  }

  // TrySend of the items of [first, last) in order, up to the first that finds the channel full
  // or closed, with their wake-ups in one call as in SendAll; how many were sent. An item not
  // sent is left as it was, also through a move iterator.
  template <class It>
  size_t TrySendAll(It first, It last) {
    size_t n = 0;
    SendStatus st;
    while (first != last) {
      const size_t k = PushRun(first, last, st);
      if (k == 0) break;
      n += k;
    }
    WakeUpTo(recv_list_, recv_count_, n);
    return n;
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
      WakeOne(send_list_, send_count_);
    }
    return st;
  }

  // Moves up to `max` ready items onto the end of `out` without blocking, claiming them in one
  // step: a consumer on another CPU than the sender pays its cache misses on the items'
  // slots side by side instead of one after the other. The number taken; 0 when empty or
  // closed and drained (Closed() tells them apart).
  size_t TryRecvMany(std::vector<T>& out, size_t max) {
    size_t n = 0;
    while (max > 0) {
      const uint64_t pos = deq_.load(std::memory_order_relaxed);
      size_t k = 0;
      while (k < max && k < ring_ &&
             slots_[(pos + k) % ring_].seq.load(std::memory_order_acquire) == pos + k + 1) {
        k++;
      }
      if (k == 0) break;
      uint64_t expect = pos;
      // Sequentially consistent, as the claim in TryPop.
      if (!deq_.compare_exchange_strong(expect, pos + k, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        continue;  // another receiver took some: look again
      }
      for (size_t i = 0; i < k; i++) {
        Slot& slot = slots_[(pos + i) % ring_];
        out.push_back(std::move(*slot.val));
        slot.val.reset();
        slot.seq.store(pos + i + ring_, std::memory_order_release);
      }
      WakeUpTo(send_list_, send_count_, k);
      n += k;
      max -= k;
    }
    return n;
  }

  RecvStatus RecvUntil(T& out, Clock::time_point deadline, const Clock& clock = RealClock()) {
    std::optional<T> o;
    RecvStatus st = RecvImpl(o, deadline, clock);
    if (st == RecvStatus::kOk) out = std::move(*o);
    return st;
  }

  template <class Rep, class Period>
  RecvStatus RecvFor(T& out, std::chrono::duration<Rep, Period> d,
                     const Clock& clock = RealClock()) {
    return RecvUntil(out, clock.Now() + std::chrono::duration_cast<Clock::duration>(d), clock);
  }

  // True when this call closed the channel.
  bool Close() {
    uint64_t prev = enq_.fetch_or(kClosedBit, std::memory_order_seq_cst);
    if (prev & kClosedBit) return false;
    std::lock_guard g(mu_);
    WakeAllLocked(recv_list_, recv_count_);
    WakeAllLocked(send_list_, send_count_);
    return true;
  }

  bool Closed() const { return enq_.load(std::memory_order_acquire) & kClosedBit; }
  size_t Size() const {
    uint64_t e = enq_.load(std::memory_order_acquire) & ~kClosedBit;
    uint64_t d = deq_.load(std::memory_order_acquire);
    return e > d ? size_t(e - d) : 0;
  }
  size_t Capacity() const { return cap_; }

  void AddWaiter(detail::Waiter* w) override { Register(recv_list_, recv_count_, w); }
  void RemoveWaiter(detail::Waiter* w) override { Unregister(recv_list_, recv_count_, w); }
  void PassWake() override {
    if (CanRecv()) WakeOne(recv_list_, recv_count_);
  }
  bool MayHaveItem() const override { return MayRecv(); }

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

  // Claims as many free slots as there are items in [first, last), up to the room left, in one
  // step (so that a run costs one contended update of the enqueue position, not one per item),
  // then fills them in order and advances `first` past them. How many; 0 with `st` kFull or
  // kClosed. An item is read from (moved, through a move iterator) only once its slot is
  // claimed, so one that did not go in is left as it was.
  template <class It>
  size_t PushRun(It& first, const It& last, SendStatus& st) {
    uint64_t pos = enq_.load(std::memory_order_relaxed);
    size_t k;
    for (;;) {
      if (pos & kClosedBit) {
        st = SendStatus::kClosed;
        return 0;
      }
      size_t want = 1;
      if constexpr (std::random_access_iterator<It>) want = static_cast<size_t>(last - first);
      if (ring_ != cap_) {
        const uint64_t used = pos - deq_.load(std::memory_order_acquire);
        want = used >= cap_ ? 0 : std::min<size_t>(want, cap_ - used);
      }
      k = 0;
      while (k < want && k < ring_ &&
             slots_[(pos + k) % ring_].seq.load(std::memory_order_acquire) == pos + k) {
        k++;
      }
      if (k == 0) {
        // Other senders may have moved on since `pos` was read: full only as of a fresh look.
        if (const uint64_t now = enq_.load(std::memory_order_relaxed); now != pos) {
          pos = now;
          continue;
        }
        st = SendStatus::kFull;
        return 0;
      }
      // Sequentially consistent: this claim is what a receiver going to sleep checks for; see
      // WakeOne.
      if (enq_.compare_exchange_weak(pos, pos + k, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
        break;
      }
    }
    for (size_t i = 0; i < k; i++, ++first) {
      Slot& slot = slots_[(pos + i) % ring_];
      slot.val.emplace(*first);
      slot.seq.store(pos + i + 1, std::memory_order_release);
    }
    st = SendStatus::kOk;
    return k;
  }

  // One item, moved in only when it went in.
  SendStatus TryPush(T& v) {
    auto it = std::make_move_iterator(&v);
    SendStatus st;
    PushRun(it, it + 1, st);
    return st;
  }

  RecvStatus TryPop(std::optional<T>& out) {
    uint64_t pos = deq_.load(std::memory_order_relaxed);
    Slot* slot;
    while (true) {
      slot = &slots_[pos % ring_];
      uint64_t seq = slot->seq.load(std::memory_order_acquire);
      int64_t dif = int64_t(seq - (pos + 1));
      if (dif == 0) {
        // Sequentially consistent, as the claim in PushRun: a sender going to sleep checks it.
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                       std::memory_order_relaxed))
          break;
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

  // The re-checks of an end that has registered to sleep. They look at the claimed positions,
  // not at the slots: a claim is a sequentially consistent read-modify-write, which is what the
  // wake-up rule in WakeOne needs, where publishing a slot is a plain release store. An item or
  // a slot that is claimed but not yet published counts as ready: its owner is a few
  // instructions from publishing it, and the end tries again instead of sleeping.
  // The dequeue position is read first, so it is never past the enqueue position read after it.
  bool MayRecv() const {
    const uint64_t d = deq_.load(std::memory_order_seq_cst);
    const uint64_t e = enq_.load(std::memory_order_seq_cst);
    return (e & kClosedBit) != 0 || e != d;
  }
  bool MaySend() const {
    const uint64_t d = deq_.load(std::memory_order_seq_cst);
    const uint64_t e = enq_.load(std::memory_order_seq_cst);
    return (e & kClosedBit) != 0 || e - d < cap_;
  }
  // A registered end that MayRecv or MaySend tells to try again does so only before its
  // deadline: one whose peer stalls between claiming and publishing does not spin on past it,
  // and the caller's last try still takes what was published.
  static bool BeforeDeadline(std::optional<Clock::time_point> deadline, const Clock& clock) {
    return !deadline || clock.Now() < *deadline;
  }

  // Wake-up rule, a store-then-load handshake on each side. A blocked end registers a waiter
  // (a read-modify-write of the count, under the lock) and then loads the claimed positions
  // (MayRecv, MaySend) before it sleeps. The other end claims its position with a
  // read-modify-write and then loads the count. All four are sequentially consistent, so they
  // fall in one total order: if the claim comes first, the sleeper's re-check sees it and does
  // not sleep; if the registration comes first, the waker's load sees a count above zero and
  // wakes it. Neither side can miss the other, and with nobody registered the waker pays one
  // plain load (on x86 a sequentially consistent load is a plain move, and the claim's locked
  // instruction already orders it after the claim). A waker takes the first waiter not yet
  // signaled off the list and signals only that one: one item or one free slot wakes one
  // sleeper, and while a woken sleeper has not run yet (it is off the list) further items cost
  // no lock and no system call. Signaled waiters ahead of it leave the list too; they are about
  // to run and register again if they must sleep. Close sets its bit with a read-modify-write
  // too and then wakes everyone under the lock.
  void WakeOne(std::vector<detail::Waiter*>& list, std::atomic<int>& count) {
    WakeUpTo(list, count, 1);
  }
  // The wake-ups of `items` items or free slots made ready together: one sleeper for each, in
  // one pass under the lock. With fewer sleepers than items every sleeper is woken, and they
  // share the items. The rule is WakeOne's, for each item.
  void WakeUpTo(std::vector<detail::Waiter*>& list, std::atomic<int>& count, size_t items) {
    if (items == 0 || count.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard g(mu_);
    size_t n = 0, woken = 0;
    while (n < list.size() && woken < items) {
      if (list[n++]->Wake()) woken++;
    }
    if (n == 0) return;
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(n));
    count.fetch_sub(int(n), std::memory_order_seq_cst);
  }
  void WakeAllLocked(std::vector<detail::Waiter*>& list, std::atomic<int>& count) {
    for (auto* w : list) w->Wake();
    count.fetch_sub(int(list.size()), std::memory_order_seq_cst);
    list.clear();
  }
  void Register(std::vector<detail::Waiter*>& list, std::atomic<int>& count, detail::Waiter* w) {
    std::lock_guard g(mu_);
    list.push_back(w);
    count.fetch_add(1, std::memory_order_seq_cst);
  }
  void Unregister(std::vector<detail::Waiter*>& list, std::atomic<int>& count, detail::Waiter* w) {
    std::lock_guard g(mu_);
    auto it = std::find(list.begin(), list.end(), w);
    if (it == list.end()) return;  // a waker took it off
    list.erase(it);
    count.fetch_sub(1, std::memory_order_seq_cst);
  }

  // The blocking profile counts the calls that went to sleep, from the first sleep to the end of
  // the call; a short spin that finds the item or the slot is not a block.
  SendStatus SendImpl(T& v, std::optional<Clock::time_point> deadline, const Clock& clock) {
    int64_t blocked = 0;
    while (true) {
      SendStatus st = TryPush(v);
      if (st == SendStatus::kOk) {
        WakeOne(recv_list_, recv_count_);
        profiling::BlockEnd(blocked);
        return st;
      }
      if (st == SendStatus::kClosed) {
        profiling::BlockEnd(blocked);
        return st;
      }
      if (detail::SpinFor([&] { return CanSend(); })) continue;
      if (blocked == 0) blocked = profiling::BlockStart();
      detail::Waiter w;
      Register(send_list_, send_count_, &w);
      bool signaled = MaySend() ? BeforeDeadline(deadline, clock) : w.Wait(deadline, clock);
      Unregister(send_list_, send_count_, &w);
      if (!signaled) {
        // Timed out; a slot freed at the last moment is still taken.
        st = TryPush(v);
        if (st == SendStatus::kOk) WakeOne(recv_list_, recv_count_);
        profiling::BlockEnd(blocked);
        return st;
      }
    }
  }

  RecvStatus RecvImpl(std::optional<T>& out, std::optional<Clock::time_point> deadline,
                      const Clock& clock) {
    int64_t blocked = 0;
    while (true) {
      RecvStatus st = TryPop(out);
      if (st == RecvStatus::kOk) {
        WakeOne(send_list_, send_count_);
        profiling::BlockEnd(blocked);
        return st;
      }
      if (st == RecvStatus::kClosed) {
        profiling::BlockEnd(blocked);
        return st;
      }
      if (detail::SpinFor([&] { return CanRecv(); })) continue;
      if (blocked == 0) blocked = profiling::BlockStart();
      detail::Waiter w;
      Register(recv_list_, recv_count_, &w);
      bool signaled = MayRecv() ? BeforeDeadline(deadline, clock) : w.Wait(deadline, clock);
      Unregister(recv_list_, recv_count_, &w);
      if (!signaled) {
        // Timed out; an item that came at the last moment is still taken, so a wake-up meant
        // for it is not lost with this receiver.
        st = TryPop(out);
        if (st == RecvStatus::kOk) WakeOne(send_list_, send_count_);
        profiling::BlockEnd(blocked);
        return st == RecvStatus::kEmpty ? RecvStatus::kTimeout : st;
      }
    }
  }

  const size_t cap_;
  const size_t ring_;  // at least 2: with one slot, "item ready" and "slot free" would read alike
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> enq_{0};
  alignas(64) std::atomic<uint64_t> deq_{0};
  // Each count on its own line: a sender reads recv_count_ and a receiver send_count_ on every
  // item, and a line that only changes when an end sleeps stays shared in both caches.
  alignas(64) std::atomic<int> recv_count_{0};
  alignas(64) std::atomic<int> send_count_{0};
  alignas(64) profiling::Mutex mu_;
  std::vector<detail::Waiter*> recv_list_;  // blocked receivers and Selects, guarded by mu_
  std::vector<detail::Waiter*> send_list_;  // blocked senders, guarded by mu_
};

// One receive case of Select: on success the item is moved into `out`.
struct RecvCase {
  detail::Selectable* ch;
  std::function<RecvStatus()> try_recv;
  template <class T>
  RecvCase(Channel<T>& c, T& out) : ch(&c), try_recv([&c, &out] { return c.TryRecv(out); }) {}
};

struct SelectResult {
  int index = -1;   // the case that fired; -1 when the deadline passed
  bool ok = false;  // true: an item was received; false: that channel is closed and drained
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
