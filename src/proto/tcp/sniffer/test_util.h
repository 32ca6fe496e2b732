// Test helpers shared by the sniffer's tests: packets, a recording decoder, a scripted source.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/reader.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/state.h"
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
  uint32_t server = Ip4(10, 0, 0, 2);
  uint16_t serverPort = 6379;
  // IPv6 instead: the four address words of each side.
  bool v6 = false;
  std::array<uint32_t, 4> client6{};
  std::array<uint32_t, 4> server6{};
};

inline const uint32_t kServer = Ip4(10, 0, 0, 2);
inline constexpr uint16_t kServerPort = 6379;

inline TcpPacket MakePacket(const PacketSpec& s, const std::string& storage) {
  TcpPacket p;
  p.IsIPv4 = !s.v6;
  std::array<uint32_t, 4> c{s.client, 0, 0, 0}, v{s.server, 0, 0, 0};
  if (s.v6) {
    c = s.client6;
    v = s.server6;
  }
  const auto& src = s.fromClient ? c : v;
  const auto& dst = s.fromClient ? v : c;
  p.SrcAddr0 = src[0];
  p.SrcAddr1 = src[1];
  p.SrcAddr2 = src[2];
  p.SrcAddr3 = src[3];
  p.DstAddr0 = dst[0];
  p.DstAddr1 = dst[1];
  p.DstAddr2 = dst[2];
  p.DstAddr3 = dst[3];
  p.Source = s.fromClient ? s.clientPort : s.serverPort;
  p.Dest = s.fromClient ? s.serverPort : s.clientPort;
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.HeaderLen = 40;
  p.Timestamp = s.ts;
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(storage.data()), storage.size());
  return p;
}

inline std::atomic<bool>& Released() {
  static std::atomic<bool> r{false};
  return r;
}

// A decoder that records every call. Requests and responses are lines: a readable run that ends
// with '\n' is consumed whole (DecoderDone), anything else is left (DecoderNeedMore). A run that
// starts with 0x16 makes it give up; one containing "PANIC" raises a panic; one containing "SLOW"
// waits for Released() first.
class RecordingHandler : public TcpConnectionHandler {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    bool withTime = false;
    // Request calls told of missing bytes in front of their data read "req!gap...".
    bool withGaps = false;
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
    std::string gap;
    if (request && log_->withGaps && r->TakeDiscontinuity()) gap = "!gap";
    std::string data(r->PayloadStats().readableBytes, '\0');
    (void)r->Read(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    if (data.find("SLOW") != std::string::npos) {
      // Holds the decoder until the test releases it.
      while (!Released().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (data.find("PANIC") != std::string::npos) rt::Panicf("decoder panic on %s", data);
    if (request && !data.empty() && data[0] == '\x16') {
      log_->Add(what + "!giveup");
      return DecoderGiveUp;
    }
    if (!data.empty() && data.back() == '\n') {
      data.pop_back();
      log_->Add(what + gap + ":" + data + t);
      r->Clear();
      return DecoderDone;
    }
    log_->Add(what + gap + "~" + data + t);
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

// Appends the events read in one poll to those read before, blank-separated as within a poll:
// one sequence reads the same however the polls split it.
inline void AppendEvents(std::string* all, const std::string& more) {
  if (more.empty()) return;
  if (!all->empty()) *all += ' ';
  *all += more;
}

// Polls `pred` (real time, at most 10 s): for following work that other threads finish.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Captures log lines for the test binary.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(line);
  }
  bool Has(std::string_view needle) {
    std::lock_guard g(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
inline std::shared_ptr<CaptureSink> Capture() {
  static auto sink = [] {
    auto s = std::make_shared<CaptureSink>();
    log::UseSink(s);
    return s;
  }();
  return sink;
}

// A sniffer over a ScriptSource, run on its own thread. Each connection's decoder records into a
// log of its own, in the order the connections were made.
class Harness {
 public:
  explicit Harness(CapSyncMode mode = CapSyncMode::kSync, int maxConn = 100,
                   const rt::Clock& clock = rt::RealClock(), std::string device = "test0")
      : src_(std::make_shared<ScriptSource::Shared>()),
        events_(std::make_shared<EventQueue>(100000)) {
    std::vector<Endpoint> binds = {
        {{10, 0, 0, 2}, 6379},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 6379}};
    sniffer_ = std::make_unique<TcpConnectionSniffer>(
        std::make_unique<ScriptSource>(src_), std::move(device), std::move(binds),
        [this] {
          auto log = std::make_shared<RecordingHandler::Log>();
          std::lock_guard g(mu_);
          logs_.push_back(log);
          return std::make_unique<RecordingHandler>(log);
        },
        clock);
    sniffer_->SetConnectionEventQueue(events_);
    sniffer_->SetSyncMode(mode);
    sniffer_->SetAsyncWorkers(2);
    maxConn_ = maxConn;
  }
  ~Harness() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { sniffer_->Run(maxConn_); });
    ScriptSource::AwaitRunning(*src_);
  }
  void Feed(const PacketSpec& s) { ScriptSource::Feed(*src_, s); }
  void Stop() {
    if (!thread_.joinable()) return;
    ScriptSource::End(*src_);
    thread_.join();
  }
  std::string Events() { return Names(Drain(*events_)); }
  std::string Log(size_t i) {
    std::lock_guard g(mu_);
    return i < logs_.size() ? logs_[i]->Joined() : "<no connection>";
  }
  std::shared_ptr<RecordingHandler::Log> LogOf(size_t i) {
    std::lock_guard g(mu_);
    return i < logs_.size() ? logs_[i] : nullptr;
  }
  size_t Connections() {
    std::lock_guard g(mu_);
    return logs_.size();
  }
  TcpConnectionSniffer& sniffer() { return *sniffer_; }
  ScriptSource::Shared& source() { return *src_; }

 private:
  std::shared_ptr<ScriptSource::Shared> src_;
  std::shared_ptr<EventQueue> events_;
  std::unique_ptr<TcpConnectionSniffer> sniffer_;
  int maxConn_ = 100;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingHandler::Log>> logs_;
};

}  // namespace zr::proto::tcp::sniffer::testutil
