// A query event whose every field a test sets.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proto/query/query.h"

namespace zr::queryagent::testing {

// Backs most accessors with a public field, so a test assigns just the values it cares about; the
// rest stay empty, zero or false, apart from action. String accessors return references, so a
// result taken from a field changes with that field and is valid only while the event lives.
struct TestEvent : proto::query::QueryEvent {
  std::string action = "query";
  uint64_t affected_rows = 0;
  bool bad_index = false;
  std::string database;
  std::string digest;
  bool digest_truncated = false;
  std::chrono::nanoseconds duration{0};
  std::string error;
  uint64_t examined_rows = 0;
  bool blacklisted = false;
  bool cursor_op = false;
  std::chrono::nanoseconds lock_time{0};
  bool no_index = false;
  std::string origin;
  uint64_t query_id = 0;
  uint64_t sent_rows = 0;
  bool slow = false;
  std::vector<core::digest::Tag> tags;
  std::string text;
  std::string user;
  std::string verb;
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected_rows; }
  // Has no field behind it. The return type is a reference, so it needs an object that outlives
  // the call, which a temporary string would not.
  const std::string& ApplicationName() const override { return proto::query::kEmpty; }
  bool BadIndexFlag() const override { return bad_index; }
  const std::string& ConnectionId() const override { return proto::query::kEmpty; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined_rows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor_op; }
  std::chrono::nanoseconds LockTime() const override { return lock_time; }
  bool NoIndexFlag() const override { return no_index; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  uint64_t SentRows() const override { return sent_rows; }
  bool SlowQueryFlag() const override { return slow; }
  // Returned by value, so callers get a copy that later changes to tags do not touch.
  std::vector<core::digest::Tag> Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return proto::query::kEmpty; }
  // Derived from text rather than stored, so the two cannot disagree.
  bool TextIsEmpty() const override { return text.empty(); }
  // Has no field either: every event reports the clock's epoch.
  std::chrono::system_clock::time_point Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// A Redis-like event: action "query", the verb, the client origin and the response time.
inline std::shared_ptr<TestEvent> RedisEvent(uint64_t id, std::string verb, std::string origin,
                                             std::chrono::nanoseconds d) {
  // The event is shared and mutable, so a test can still fill in further fields, such as text or
  // digest, after this returns; those not set here keep their defaults.
  auto e = std::make_shared<TestEvent>();
  e->query_id = id;
  e->verb = std::move(verb);
  e->origin = std::move(origin);
  e->duration = d;
  return e;
}

}  // namespace zr::queryagent::testing
