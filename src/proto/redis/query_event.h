// The Redis query-event record: what the request decoder makes for one recognised command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/query/query.h"

namespace zr::proto::redis {

// The empty-text reason when full-text capture is off.
inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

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
  const std::string& Text() const override { return text_; }
  const std::string& TextEmptyReason() const override {
    return reason_ != nullptr ? *reason_ : other_reason_;
  }
  bool TextIsEmpty() const override { return text_.empty(); }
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
    for (std::string* s : {&origin_, &verb_, &text_, &digest_, &other_reason_}) {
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
  }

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
  std::string text_;
  std::string digest_;
  TimePoint timestamp_{};
  std::chrono::nanoseconds duration_{0};
  bool blacklist_ = false;
  bool truncated_ = false;
  // The empty-text reason: a shared constant, or other_reason_ when null.
  const std::string* reason_ = &query::kEmpty;
  std::string other_reason_;
};

}  // namespace zr::proto::redis
