// RedisConnectionState: the per-connection decoder of the Redis request protocol.
//
// It reads only the client-to-server direction: every complete request value (RESP arrays as
// clients send them, and inline commands) becomes one pending query event. Replies are never
// parsed: the first response call stamps every pending event with its duration and sends them, in
// order, to the query-event queue, so a pipelined batch shares one reply time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/query/query.h"
#include "proto/redis/query_event.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"

namespace zr::proto::redis {

namespace sniffer = tcp::sniffer;

class EventSlot;

enum RedisTransactionState : uint8_t {
  ST_INIT = 0,            // nothing seen since (re)start, no origin
  ST_RESET = 1,           // origin known, waiting for request data
  ST_REQ_PROCESSING = 2,  // the last request call ended inside an incomplete value
  ST_REQ_PROCESSED = 3,   // the last request call consumed every contiguous request byte
  ST_CORRUPTED = 4,       // met bytes that are not request syntax; the rest of the turn is skipped
};
// "ST_INIT" .. "ST_CORRUPTED"; "ST_UNKNOWN" otherwise.
std::string_view StateName(RedisTransactionState s);

// The kind of one decoded protocol value.
enum RedisMsgType : uint8_t {
  kMsgCorrupt = 1,
  kMsgIncomplete = 2,
  kMsgLineEnd = 3,  // CR LF alone
  kMsgString = 4,   // bulk, simple, or an inline command line
  kMsgInteger = 5,
  kMsgArray = 6,
  kMsgError = 7,
};

struct RedisPacket {
  RedisMsgType msg = kMsgCorrupt;
  std::string str;                 // kMsgString, kMsgError
  int64_t integer = 0;             // kMsgInteger
  std::vector<RedisPacket> array;  // kMsgArray
};

// Largest bulk string accepted; arrays nest at most three levels.
inline constexpr int64_t kMaxBulkLen = 131072;
inline constexpr int kMaxDepth = 3;

class RedisConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  // `events` receives every completed event (blocking sends). `full_text`: keep the command text
  // (sampling enabled or a query log configured); otherwise texts are empty with the reason
  // "sampling-disabled".
  RedisConnectionState(query::QueryEventChannel* events, bool full_text);
  ~RedisConnectionState() override;
  RedisConnectionState(const RedisConnectionState&) = delete;
  RedisConnectionState& operator=(const RedisConnectionState&) = delete;

  void OnClear() override;
  void OnConninfo(const sniffer::ConnInfo&) override {}
  sniffer::DecoderResponse OnRequest(sniffer::Time ts, sniffer::TcpReader* reader) override;
  void OnReset() override;
  sniffer::DecoderResponse OnResponse(sniffer::Time ts, sniffer::TcpReader* reader) override;

  RedisTransactionState State() const { return state_; }
  sniffer::Offset StartingOffset() const { return startingOffset_; }
  const std::string& Origin() const { return origin_; }
  size_t PendingEvents() const { return pendingEvents_.size(); }

 private:
  void resetSteps();
  void sendEvents(sniffer::Time end);
  sniffer::DecoderResponse processLoop(sniffer::TcpReader* reader, std::string_view label);
  // Makes the pending event of one command; false when the command is not in the table.
  bool addCommand(std::string_view cmd, std::span<const std::string_view> args, bool from_array,
                  std::string_view label, int i, int level, bool prev_made);

  RedisTransactionState state_ = ST_INIT;
  sniffer::Offset startingOffset_;
  // Bytes from startingOffset_ that the incomplete value needs at least (0: unknown).
  size_t need_ = 0;
  sniffer::Time onRequestTs_{};
  std::string origin_;
  std::vector<std::shared_ptr<QueryEvent>> pendingEvents_;
  // The next event, taken ahead from the pool and filled in place; kept when a command makes no
  // event.
  EventSlot* spare_ = nullptr;
  query::QueryEventChannel* Events_;
  bool full_text_;
};

// Decodes one value at the reader's cursor, byte by byte, built whole: the plain reading that the
// one-pass parser of OnRequest is checked against (testing/reference_decoder.h, the fuzz target).
// On a corrupt or incomplete result the cursor is back where it was.
RedisPacket getMsg(sniffer::TcpReader* reader, int depth);

// The factory the sniffer calls for every new connection: a decoder on `events`, cleared once.
sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::QueryEventChannel* events,
                                                       bool full_text);

}  // namespace zr::proto::redis
