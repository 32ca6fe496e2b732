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

#include "proto/query/batcher.h"
#include "proto/query/query.h"
#include "proto/redis/query_event.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/reader.h"

namespace zr::proto::redis {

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

class RedisConnectionState final : public tcp::TcpConnectionHandler {
 public:
  // `events` receives every completed event (blocking sends). `full_text`: keep the command text
  // (sampling enabled or a query log configured); otherwise texts are empty with the reason
  // "sampling-disabled".
  RedisConnectionState(query::EventSender events, bool full_text);
  ~RedisConnectionState() override;
  RedisConnectionState(const RedisConnectionState&) = delete;
  RedisConnectionState& operator=(const RedisConnectionState&) = delete;

  void OnClear() override;
  void OnConninfo(const tcp::ConnInfo&) override {}
  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* reader) override;
  void OnReset() override;
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* reader) override;

  RedisTransactionState State() const { return state_; }
  tcp::Offset StartingOffset() const { return startingOffset_; }
  const std::string& Origin() const { return origin_; }
  size_t PendingEvents() const { return pendingEvents_.size(); }
  // Whether the decoder knows where each request byte belongs (false after bytes were lost or
  // never seen, or after a corrupt value, until it finds its place again).
  bool InStep() const { return inStep_; }

 private:
  void resetSteps();
  void sendEvents(tcp::Time end);
  tcp::DecoderResponse processLoop(tcp::TcpReader* reader, std::string_view label);
  // Out of step: looks for a whole request array at a line start, makes no event before it.
  tcp::DecoderResponse seekStep(tcp::TcpReader* reader);
  void loseStep();
  // Out of step, after `run` was read to its end: whether it ended a line.
  void noteTail(std::string_view run);
  // A value that is not request syntax at top-level value `i` of `run`.
  void corrupt(std::string_view run, int i);
  // Makes the pending event of one command; false when the command is not in the table.
  bool addCommand(std::string_view cmd, std::span<const std::string_view> args, bool from_array,
                  std::string_view label, int i, int level, bool prev_made);

  RedisTransactionState state_ = ST_INIT;
  tcp::Offset startingOffset_;
  // Bytes from startingOffset_ that the incomplete value needs at least (0: unknown).
  size_t need_ = 0;
  tcp::Time onRequestTs_{};
  std::string origin_;
  std::vector<std::shared_ptr<QueryEvent>> pendingEvents_;
  // The next event, taken ahead from the pool and filled in place; kept when a command makes no
  // event.
  EventSlot* spare_ = nullptr;
  query::EventSender Events_;
  bool full_text_;
  bool inStep_ = true;
  // Out of step: the next unread byte follows a line end (or the byte before it was a CR).
  bool lineStart_ = false;
  bool afterCR_ = false;
  // Out of step: every byte so far was read and the last one ended a line; and the server
  // replied after such bytes, so that a client that waits for each reply starts a command next.
  bool endsLine_ = false;
  bool replied_ = false;
  // The client was seen sending a value before the reply to the one before it.
  bool pipelines_ = false;
  uint32_t turnValues_ = 0;  // top-level values in the current request turn
};

// Decodes one value at the reader's cursor, byte by byte, built whole: the plain reading that the
// one-pass parser of OnRequest is checked against (testing/reference_decoder.h, the fuzz target).
// On a corrupt or incomplete result the cursor is back where it was.
RedisPacket getMsg(tcp::TcpReader* reader, int depth);

// The factory the sniffer calls for every new connection: a decoder on `events`, cleared once.
tcp::TcpConnectionHandlerFactory NewHandlerFactory(query::EventSender events, bool full_text);

}  // namespace zr::proto::redis
