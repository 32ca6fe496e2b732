// The interface between the sniffer and the protocol decoder of each tracked connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zr::proto::tcp {

class TcpReader;

// Capture time of a packet. The zero value (the epoch) stands for "no instant": the sniffer passes
// it with a null reader when a turn ends without a usable response.
using Time = std::chrono::system_clock::time_point;
inline constexpr Time kNoTime{};
inline bool IsNoTime(Time t) { return t == kNoTime; }

// The decoder's answer to OnRequest and OnResponse.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // keep the packets, more data is needed
  DecoderDone = 1,      // the data was consumed; the stream is emptied
  DecoderGiveUp = 2,  // not this protocol (meaningful for OnRequest): stop decoding the connection
};

// Connection information from the sibling metrics agent (type, name, value). Reserved: nothing in
// this agent delivers it.
struct ConnInfo {
  std::string type;
  std::string name;
  std::string value;
};

// One decoder per tracked connection. The sniffer calls it from one flow at a time and never with
// its lock held. A reader is valid only during the call; the decoder consumes data through it
// (TrimAndSave, Clear) and the sniffer judges consumption by the packets left in the stream.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // Start afresh: on a SYN, on a packet placed in front of the stream, and when the connection is
  // closed (after the final flush).
  virtual void OnClear() = 0;
  // Reserved; never called by the sniffer.
  virtual void OnConninfo(const ConnInfo& info) {}
  // Request bytes are readable from `reader` (at the start of the request stream). A null reader
  // means no further request data comes for this turn.
  virtual DecoderResponse OnRequest(Time ts, TcpReader* reader) = 0;
  // The exchange starts over (a new request turn, a response turn after a response turn, or a
  // discarded response).
  virtual void OnReset() = 0;
  // Response bytes are readable from `reader`; with a null reader and kNoTime the request turn
  // ended without a usable response (the decoder finalises what it holds).
  virtual DecoderResponse OnResponse(Time ts, TcpReader* reader) = 0;
};

// Makes the decoder of a new connection. Called on the capture thread, with the sniffer lock held
// when shard workers share the connection table: it must not block.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace zr::proto::tcp
