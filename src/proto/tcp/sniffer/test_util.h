// Test helpers shared by the sniffer's tests: packets, a recording decoder, a scripted source.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "rt/panic.h"

namespace zr::proto::tcp::sniffer::testutil {

inline constexpr uint16_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

inline Time At(int ms) {
  return Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(ms));
}

inline uint32_t Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// A packet whose payload view points into storage the caller keeps alive.
struct PacketSpec {
  bool fromClient = true;
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::string data;
  uint16_t flags = kPSH | kACK;
  Time ts = At(0);
  uint32_t client = Ip4(10, 0, 0, 1);
  uint16_t clientPort = 40000;
};

inline const uint32_t kServer = Ip4(10, 0, 0, 2);
inline constexpr uint16_t kServerPort = 6379;

inline TcpPacket MakePacket(const PacketSpec& s, const std::string& storage) {
  TcpPacket p;
  p.IsIPv4 = true;
  if (s.fromClient) {
    p.SrcAddr0 = s.client;
    p.Source = s.clientPort;
    p.DstAddr0 = kServer;
    p.Dest = kServerPort;
  } else {
    p.SrcAddr0 = kServer;
    p.Source = kServerPort;
    p.DstAddr0 = s.client;
    p.Dest = s.clientPort;
  }
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.HeaderLen = 40;
  p.Timestamp = s.ts;
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(storage.data()), storage.size());
  return p;
}

// A decoder that records every call. Requests and responses are lines: a readable run that ends
// with '\n' is consumed whole (DecoderDone), anything else is left (DecoderNeedMore). A run that
// starts with 0x16 makes it give up; one containing "PANIC" raises a panic.
class RecordingHandler : public TcpConnectionHandler {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    bool withTime = false;
    void Add(std::string s) {
      std::lock_guard g(mu);
      calls.push_back(std::move(s));
    }
    std::string Joined() {
      std::lock_guard g(mu);
      std::string out;
      for (const auto& c : calls) out += (out.empty() ? "" : " | ") + c;
      return out;
    }
    size_t Count(const std::string& prefix) {
      std::lock_guard g(mu);
      size_t n = 0;
      for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
      return n;
    }
  };
  explicit RecordingHandler(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void OnClear() override { log_->Add("clear"); }
  void OnReset() override { log_->Add("reset"); }
  DecoderResponse OnRequest(Time ts, TcpReader* r) override { return On("req", ts, r, true); }
  DecoderResponse OnResponse(Time ts, TcpReader* r) override { return On("resp", ts, r, false); }

 private:
  DecoderResponse On(const std::string& what, Time ts, TcpReader* r, bool request) {
    std::string t;
    if (log_->withTime) {
      t = IsNoTime(ts) ? "@-" : "@" + std::to_string((ts - At(0)) / std::chrono::milliseconds(1));
    }
    if (r == nullptr) {
      log_->Add(what + "-end" + t);
      return DecoderNeedMore;
    }
    std::string data(r->PayloadStats().readableBytes, '\0');
    (void)r->Read(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    if (data.find("PANIC") != std::string::npos) rt::Panicf("decoder panic on %s", data);
    if (request && !data.empty() && data[0] == '\x16') {
      log_->Add(what + "!giveup");
      return DecoderGiveUp;
    }
    if (!data.empty() && data.back() == '\n') {
      data.pop_back();
      log_->Add(what + ":" + data + t);
      r->Clear();
      return DecoderDone;
    }
    log_->Add(what + "~" + data + t);
    return DecoderNeedMore;
  }
  std::shared_ptr<Log> log_;
};

// A packet source driven by the test: Feed blocks until the capture loop has handled the packet.
// After each callback the packet's bytes are overwritten, as a capture buffer would be reused, so
// a kept view that was not copied shows up as garbage.
class ScriptSource : public TcpPacketGenerator {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<PacketSpec, uint64_t>> q;
    uint64_t fed = 0;
    uint64_t done = 0;
    bool broken = false;
    bool closed = false;
    bool running = false;
    int breaks = 0;
  };
  explicit ScriptSource(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}

  void BreakLoop() override {
    std::lock_guard g(sh_->mu);
    if (sh_->closed) ADD_FAILURE() << "BreakLoop on a closed source";
    sh_->broken = true;
    sh_->breaks++;
    sh_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard g(sh_->mu);
    if (sh_->closed) ADD_FAILURE() << "source closed twice";
    sh_->closed = true;
  }
  int32_t Datalink() override { return 1; }
  Result<Stat> GetStats() override {
    Stat s;
    std::lock_guard g(sh_->mu);
    s.Captured = uint32_t(sh_->done);
    return s;
  }
  Result<uint32_t> Setfilter(const std::string&) override { return 1u; }
  void LoopWithCallbackAllocless(int, const std::function<bool(TcpPacket&)>& cb) override {
    std::unique_lock lk(sh_->mu);
    sh_->running = true;
    sh_->cv.notify_all();
    for (;;) {
      sh_->cv.wait(lk, [&] { return sh_->broken || !sh_->q.empty(); });
      if (sh_->q.empty()) break;
      auto [spec, ticket] = std::move(sh_->q.front());
      sh_->q.pop_front();
      lk.unlock();
      std::string buf = spec.data;
      TcpPacket p = MakePacket(spec, buf);
      std::exception_ptr ex;
      try {
        cb(p);
      } catch (...) {
        ex = std::current_exception();
      }
      std::fill(buf.begin(), buf.end(), '#');
      lk.lock();
      sh_->done = ticket;
      sh_->cv.notify_all();
      if (ex) {
        sh_->running = false;
        sh_->done = sh_->fed;
        sh_->cv.notify_all();
        std::rethrow_exception(ex);
      }
    }
    sh_->running = false;
  }

  // Test side.
  static void Feed(Shared& sh, const PacketSpec& s) {
    std::unique_lock lk(sh.mu);
    const uint64_t ticket = ++sh.fed;
    sh.q.push_back({s, ticket});
    sh.cv.notify_all();
    sh.cv.wait(lk, [&] { return sh.done >= ticket || (!sh.running && sh.broken); });
  }
  static void AwaitRunning(Shared& sh) {
    std::unique_lock lk(sh.mu);
    sh.cv.wait(lk, [&] { return sh.running; });
  }
  static void End(Shared& sh) {
    std::lock_guard g(sh.mu);
    sh.broken = true;
    sh.cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> sh_;
};

inline std::vector<ConnectionState> Drain(EventQueue& q) {
  std::vector<ConnectionState> out;
  ConnectionState s;
  while (q.TryRecv(s) == rt::RecvStatus::kOk) out.push_back(s);
  return out;
}

inline std::string Names(const std::vector<ConnectionState>& v) {
  std::string out;
  for (auto s : v) out += (out.empty() ? "" : " ") + std::string(ConnectionStateName(s));
  return out;
}

}  // namespace zr::proto::tcp::sniffer::testutil
