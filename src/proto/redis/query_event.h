// The Redis query-event record: what the request decoder makes for one recognised command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "proto/query/query.h"

namespace zr::proto::redis {

// The empty-text reason when full-text capture is off.
inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// A value computed once, by whichever reader asks first, while other readers of the same event
// may ask at the same time on other threads; the rest wait for it. Events are reused, so it can
// be set back to pending.
class LazyOnce {
 public:
  template <class F>
  void Call(F&& compute) const {
    if (state_.load(std::memory_order_acquire) == kDone) [[likely]]
      return;
    Slow(compute);
  }
  // Only while the event is not shared.
  void Reset(bool done) { state_.store(done ? kDone : kPending, std::memory_order_relaxed); }

 private:
  enum : uint8_t { kPending, kRunning, kDone };
  template <class F>
  void Slow(F& compute) const {
    for (;;) {
      uint8_t s = kPending;
      if (state_.compare_exchange_strong(s, kRunning, std::memory_order_acquire)) {
        try {
          compute();
        } catch (...) {
          state_.store(kPending, std::memory_order_release);
          throw;
        }
        state_.store(kDone, std::memory_order_release);
        return;
      }
      if (s == kDone) return;
      // Another reader is computing it: a matter of a microsecond.
      std::this_thread::yield();
    }
  }
  mutable std::atomic<uint8_t> state_{kDone};
};

class QueryEvent final : public query::QueryEvent {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  QueryEvent() = default;
  // Every field but the duration; action is always "query".
  QueryEvent(uint64_t query_id, std::string origin, std::string verb, std::string text,
             std::string digest, TimePoint timestamp, std::string_view text_empty_reason)
      : query_(query_id),
        origin_(std::move(origin)),
        verb_(std::move(verb)),
        text_(std::move(text)),
        digest_(std::move(digest)),
        timestamp_(timestamp) {
    if (text_empty_reason == kSamplingDisabled) {
      reason_ = &SamplingDisabledText();
    } else if (!text_empty_reason.empty()) {
      other_reason_ = text_empty_reason;
      reason_ = nullptr;
    }
  }

  // Written once by the decoder before the send; never after.
  void SetDuration(std::chrono::nanoseconds d) { duration_ = d; }

  const std::string& Action() const override { return QueryAction(); }
  uint64_t AffectedRows() const override { return 0; }
  const std::string& ApplicationName() const override { return query::kEmpty; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return query::kEmpty; }
  const std::string& Database() const override { return query::kEmpty; }
  const std::string& Digest() const override { return digest_; }
  bool DigestIsTruncated() const override { return truncated_; }
  std::chrono::nanoseconds Duration() const override { return duration_; }
  const std::string& Error() const override { return query::kEmpty; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist_; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin_; }
  uint64_t QueryID() const override { return query_; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  std::vector<core::digest::Tag> Tags() const override { return {}; }
  const std::string& Text() const override {
    CompleteText();
    return text_;
  }
  const std::string& TextEmptyReason() const override {
    return reason_ != nullptr ? *reason_ : other_reason_;
  }
  bool TextIsEmpty() const override {
    CompleteText();
    return text_.empty();
  }
  TimePoint Timestamp() const override { return timestamp_; }
  const std::string& User() const override { return query::kEmpty; }
  const std::string& Verb() const override { return verb_; }
  uint32_t Warnings() const override { return 0; }

 private:
  // The decoder fills an event in place before its send.
  friend class RedisConnectionState;
  friend class EventPool;

  // Back to a fresh event's state, keeping the strings' capacity unless it grew large.
  void Recycle() {
    constexpr size_t kKeepBytes = 1024;
    for (std::string* s : {&origin_, &verb_, &text_, &digest_, &other_reason_, &words_}) {
      if (s->capacity() > kKeepBytes) {
        std::string().swap(*s);
      } else {
        s->clear();
      }
    }
    query_ = 0;
    timestamp_ = {};
    duration_ = std::chrono::nanoseconds(0);
    blacklist_ = false;
    truncated_ = false;
    reason_ = &query::kEmpty;
    text_once_.Reset(true);
  }

  // The decoder records the command's words and leaves the text to the first reader that asks
  // for it: making it costs as much as the rest of the event, and most events are never shown.
  void CompleteText() const {
    text_once_.Call([this] { MakeText(); });
  }
  // In the decoder's source, beside the code that records the words.
  void MakeText() const;

  // The constant texts every event shares, so that an event costs no copies of them.
  static const std::string& QueryAction() {
    static const std::string s = "query";
    return s;
  }
  static const std::string& SamplingDisabledText() {
    static const std::string s(kSamplingDisabled);
    return s;
  }

  uint64_t query_ = 0;
  std::string origin_;
  std::string verb_;
  mutable std::string text_;
  std::string digest_;
  // The command string and its arguments, each after its length (4 bytes, native order), while
  // the text is still to be made.
  std::string words_;
  LazyOnce text_once_;
  TimePoint timestamp_{};
  std::chrono::nanoseconds duration_{0};
  bool blacklist_ = false;
  bool truncated_ = false;
  // The empty-text reason: a shared constant, or other_reason_ when null.
  const std::string* reason_ = &query::kEmpty;
  std::string other_reason_;
};

}  // namespace zr::proto::redis
