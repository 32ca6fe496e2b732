// EventBatcher: how decoders put their events on the query-event queue when many go through it.
// Each thread gathers the events it decodes and hands them over a batch at a time, with one
// wake-up of the reader for the batch, where one hand-over per event would wake the reader (or
// keep it spinning) for every event, on its CPU and on the decoder's. No event waits long: a
// flusher task hands over what a thread has held for `linger`, so the last command before a
// quiet spell reaches the metrics within milliseconds. While events keep coming the flusher
// looks every `linger` by itself (a busy thread fills its batches long before and the flusher
// leaves them be), and once nothing is held it sleeps until a thread starts a batch again.
//
// Order: one thread's events reach the queue in the order they were added. Events of different
// threads have no order between them, as with several decoding threads sending one by one.
//
// EventSender: what a decoder is given to send its events with, a batcher or a plain queue (an
// event sent on a plain queue goes at once, which tests that drain the queue right after rely on).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>  // std::jthread
#include <vector>

#include "proto/query/query.h"

namespace zr::proto::query {

class EventBatcher {
 public:
  static constexpr size_t kDefaultBatch = 512;
  static constexpr std::chrono::milliseconds kDefaultLinger{2};

  // `out` must outlive the batcher.
  explicit EventBatcher(QueryEventChannel* out, size_t batch = kDefaultBatch,
                        std::chrono::nanoseconds linger = kDefaultLinger);
  // Stops the flusher and hands over what every thread holds.
  ~EventBatcher();
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  // Adds an event to the calling thread's batch; a full batch is sent at once (blocking while
  // the queue is full, as a Send would).
  void Add(QueryEventPtr ev);
  // Hands over what every thread holds now: called before the queue is closed, so that nothing
  // decoded before is left behind.
  void Flush();

  // One thread's batch. Shared by the thread (which drops its share when it ends) and the
  // batcher (which drops a slot whose thread has ended once it is empty).
  struct Slot {
    std::mutex mu;
    std::vector<QueryEventPtr> held;   // under mu
    std::vector<QueryEventPtr> spare;  // under mu: the batch being sent, kept for its capacity
    std::chrono::steady_clock::time_point since;  // under mu: when `held` got its first event
    bool ended = false;                           // under mu: its thread has ended
  };

 private:
  Slot& MySlot();
  void ShipLocked(Slot& s);
  // Ships what the slots hold (with `due`, only the batches held for `linger` by then); true
  // when some slot still holds events afterwards.
  bool FlushAll(std::optional<std::chrono::steady_clock::time_point> due);
  void Arm();
  void Run();

  QueryEventChannel* const out_;
  const size_t batch_;
  const std::chrono::nanoseconds linger_;
  const uint64_t id_;

  std::mutex slots_mu_;
  std::vector<std::shared_ptr<Slot>> slots_;  // under slots_mu_

  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool armed_ = false;  // under flush_mu_: a round is due (a thread started a batch, or the
                        // last round left events held)
  bool stop_ = false;   // under flush_mu_
  // armed_, read without the lock by a thread that starts a batch: a round of the flusher is
  // already coming when it is set.
  std::atomic<bool> armed_hint_{false};
  std::jthread flusher_;
};

class EventSender {
 public:
  EventSender() = default;
  // A plain queue: every event goes at once. Implicit, so a queue stands for itself.
  EventSender(QueryEventChannel* ch) : ch_(ch) {}  // NOLINT(google-explicit-constructor)
  EventSender(EventBatcher* b) : b_(b) {}          // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return ch_ != nullptr || b_ != nullptr; }
  void Send(QueryEventPtr ev) const {
    if (b_ != nullptr) {
      b_->Add(std::move(ev));
    } else if (ch_ != nullptr) {
      ch_->Send(std::move(ev));
    }
  }

 private:
  QueryEventChannel* ch_ = nullptr;
  EventBatcher* b_ = nullptr;
};

}  // namespace zr::proto::query
