// Drives a decoder the way the sniffer does within one request turn: each packet is appended to the
// request stream and offered with a fresh reader; DecoderDone empties the stream, DecoderNeedMore
// keeps it. As in the sniffer, the decoder reads the caller's bytes, and only the packets it leaves
// in the stream are copied. Shared by the decoder tests, the fuzz target and the end-to-end check.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "proto/query/query.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/reader.h"

namespace zr::proto::redis::testing {

class StreamDriver {
 public:
  // The stream is followed from its start, as after the client's SYN.
  explicit StreamDriver(tcp::TcpConnectionHandler* h, uint32_t seq = 1000)
      : h_(h), seq_(seq) {
    stream_.discontinuity = false;
  }

  // `n` bytes never reach the decoder (lost, or sent before the capture began): as the sniffer
  // does when it gives a hole up, what the decoder kept is dropped and it is told so with the
  // next packet.
  void Lose(size_t n) {
    if (!stream_.packets.empty()) {
      stream_.packets.clear();
      h_->OnRequest(tcp::kNoTime, nullptr);
    }
    seq_ += uint32_t(n);
    stream_.discontinuity = true;
  }

  tcp::DecoderResponse Request(std::string_view bytes, tcp::Time ts) {
    tcp::TcpPacket p;
    p.Seq = seq_;
    p.AckSeq = ack_;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100000a;  // 10.0.0.1
    p.Source = 40000;
    p.Timestamp = ts;
    p.Payload = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    seq_ += uint32_t(bytes.size());
    stream_.packets.push_back(std::move(p));
    // Also when the decoder throws: the kept packets must not point at the caller's bytes.
    struct SaveKept {
      tcp::TcpStream& s;
      ~SaveKept() {
        for (auto& q : s.packets) q.Save();
      }
    } save{stream_};
    tcp::TcpReader r(&stream_);
    auto res = h_->OnRequest(ts, &r);
    if (res != tcp::DecoderNeedMore) stream_.packets.clear();
    return res;
  }

  // The reply of the server: a new request turn begins after it.
  void Response(tcp::Time ts) {
    h_->OnResponse(ts, nullptr);
    stream_.packets.clear();
    ack_ += 100;
  }

  size_t Kept() const { return stream_.packets.size(); }

 private:
  tcp::TcpConnectionHandler* h_;
  tcp::TcpStream stream_;
  uint32_t seq_;
  uint32_t ack_ = 7;
};

inline std::vector<query::QueryEventPtr> Drain(query::QueryEventChannel& ch) {
  std::vector<query::QueryEventPtr> out;
  query::QueryEventPtr e;
  while (ch.TryRecv(e) == rt::RecvStatus::kOk) out.push_back(std::move(e));
  return out;
}

}  // namespace zr::proto::redis::testing
