// Drives a decoder the way the sniffer does within one request turn: each packet is appended to the
// request stream and offered with a fresh reader; DecoderDone empties the stream, DecoderNeedMore
// keeps it. Shared by the decoder tests, the fuzz target and the end-to-end check.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "proto/query/query.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"

namespace zr::proto::redis::testing {

class StreamDriver {
 public:
  explicit StreamDriver(tcp::sniffer::TcpConnectionHandler* h, uint32_t seq = 1000)
      : h_(h), seq_(seq) {}

  tcp::sniffer::DecoderResponse Request(std::string_view bytes, tcp::sniffer::Time ts) {
    const std::string& d = store_.emplace_back(bytes);
    tcp::sniffer::TcpPacket p;
    p.Seq = seq_;
    p.AckSeq = ack_;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100000a;  // 10.0.0.1
    p.Source = 40000;
    p.Timestamp = ts;
    p.Payload = std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    p.Save();
    seq_ += uint32_t(d.size());
    stream_.packets.push_back(p);
    tcp::sniffer::TcpReader r(&stream_);
    auto res = h_->OnRequest(ts, &r);
    if (res != tcp::sniffer::DecoderNeedMore) stream_.packets.clear();
    return res;
  }

  // The reply of the server: a new request turn begins after it.
  void Response(tcp::sniffer::Time ts) {
    h_->OnResponse(ts, nullptr);
    stream_.packets.clear();
    ack_ += 100;
  }

  size_t Kept() const { return stream_.packets.size(); }

 private:
  tcp::sniffer::TcpConnectionHandler* h_;
  tcp::sniffer::TcpStream stream_;
  std::deque<std::string> store_;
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
