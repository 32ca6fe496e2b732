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
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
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
  explicit Channel(size_t capacity) : cap_(std::max<size_t>(capacity, 1)), buf_(cap_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (size_ == cap_ && !closed_) {
      send_waiting_++;
      not_full_.wait(lk, [&] { return size_ < cap_ || closed_; });
      send_waiting_--;
    }
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Send that gives up at `deadline`: kOk, kFull (timed out) or kClosed.
  SendStatus SendUntil(T v, Clock::time_point deadline, const Clock& clock = RealClock()) {
    std::unique_lock lk(mu_);
    if (size_ == cap_ && !closed_) {
      send_waiting_++;
      clock.WaitUntil(lk, not_full_, deadline, [&] { return size_ < cap_ || closed_; });
      send_waiting_--;
    }
    if (closed_) return SendStatus::kClosed;
    if (size_ == cap_) return SendStatus::kFull;
    PushLocked(std::move(v));
    return SendStatus::kOk;
  }

  SendStatus TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return SendStatus::kClosed;
    if (size_ == cap_) return SendStatus::kFull;
    PushLocked(std::move(v));
    return SendStatus::kOk;
  }

  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    if (size_ == 0 && !closed_) {
      recv_waiting_++;
      not_empty_.wait(lk, [&] { return size_ > 0 || closed_; });
      recv_waiting_--;
    }
    if (size_ == 0) return std::nullopt;
    return PopLocked();
  }

  RecvStatus TryRecv(T& out) {
    std::unique_lock lk(mu_);
    if (size_ == 0) return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
    out = PopLocked();
    return RecvStatus::kOk;
  }

  RecvStatus RecvUntil(T& out, Clock::time_point deadline, const Clock& clock = RealClock()) {
    std::unique_lock lk(mu_);
    if (size_ == 0 && !closed_) {
      recv_waiting_++;
      clock.WaitUntil(lk, not_empty_, deadline, [&] { return size_ > 0 || closed_; });
      recv_waiting_--;
    }
    if (size_ > 0) {
      out = PopLocked();
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  template <class Rep, class Period>
  RecvStatus RecvFor(T& out, std::chrono::duration<Rep, Period> d, const Clock& clock = RealClock()) {
    return RecvUntil(out, clock.Now() + std::chrono::duration_cast<Clock::duration>(d), clock);
  }

  // True when this call closed the channel.
  bool Close() {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    for (auto* w : waiters_) w->Wake();
    return true;
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard g(mu_);
    return size_;
  }
  size_t Capacity() const { return cap_; }

  void AddWaiter(detail::SelectWaiter* w) override {
    std::lock_guard g(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(detail::SelectWaiter* w) override {
    std::lock_guard g(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  void PushLocked(T&& v) {
    buf_[(head_ + size_) % cap_] = std::move(v);
    size_++;
    if (recv_waiting_) not_empty_.notify_one();
    for (auto* w : waiters_) w->Wake();
  }
  T PopLocked() {
    T v = std::move(*buf_[head_]);
    buf_[head_].reset();
    head_ = (head_ + 1) % cap_;
    size_--;
    if (send_waiting_) not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<std::optional<T>> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  int send_waiting_ = 0;
  int recv_waiting_ = 0;
  bool closed_ = false;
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
