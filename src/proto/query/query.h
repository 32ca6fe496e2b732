// QueryEvent: one decoded command as the query pipeline reads it. Events travel between tasks as
// shared pointers to const: after the decoder sends one, nobody writes it again, so the fan-out's
// consumers read it concurrently without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "rt/channel.h"

namespace zr::proto::query {

// What the text accessors of a field an event does not carry return.
inline const std::string kEmpty;

// The text accessors return references into the event, valid while the event lives.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::vector<core::digest::Tag> Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Optional: an event that carries internal data for sample selection (never sent to the service).
// Ask with dynamic_cast.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::vector<uint8_t>> Internal() const = 0;
};

// Optional: an event that carries an execution plan for its sample. Ask with dynamic_cast.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;
// The queues between the decoders, the fan-out and its consumers.
using QueryEventChannel = rt::Channel<QueryEventPtr>;

// Capacity of the process-wide query-event queue.
inline constexpr size_t kQueryEventQueueSize = 1024;

}  // namespace zr::proto::query
