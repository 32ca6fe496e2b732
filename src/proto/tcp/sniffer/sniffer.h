// TcpConnectionSniffer: one capture source and the client connections of the watched server seen
// on it. The packet callback classifies each packet as request or response by the server
// bindings, finds or creates the connection of the client endpoint in a table bounded by an LRU
// list, reports openings and closings as connection events, and files the packet in the
// connection's stream reassembly, on the capture thread ("sync") or on the connection's shard
// worker ("async"; "auto" moves a connection there the first time it leaves data pending).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/pcap/pcap.h"
#include "proto/pcap/pkt/packet.h"
#include "proto/pcap/stat/stat.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/sniffer/key.h"
#include "proto/tcp/sniffer/state.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/result.h"

namespace zr::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using pcap::stat::Stat;

// The packet source of a sniffer: a capture handle (live device, capture file or helper stream).
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Asks a running loop to stop; callable from any task and from inside the callback.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  [[nodiscard]] virtual Result<Stat> GetStats() = 0;
  // Runs the capture loop on the calling thread (count 0: until the source ends or the loop is
  // broken). The packet and its payload are valid only during the callback; a true result asks
  // the loop to stop. An exception from the callback ends the loop and is raised again here.
  virtual void LoopWithCallbackAllocless(int count,
                                         const std::function<bool(TcpPacket&)>& callback) = 0;
  // The same loop with a receiver called directly for every packet. Sources that can reach the
  // receiver without a std::function per packet override it.
  virtual void LoopWithSinkAllocless(int count, pcap::FrameSink& sink) {
    LoopWithCallbackAllocless(count, [&sink](TcpPacket& p) { return sink.OnFrame(p); });
  }
  // Installs a filter; returns the compiled instruction count.
  [[nodiscard]] virtual Result<uint32_t> Setfilter(const std::string& filter) = 0;
  // Tells, before Setfilter, which frames the filters to come are sure to pass (see
  // pcap::Pcap::SetFilterShortcut); a source may use it to skip the filter for them.
  virtual void SetFilterShortcut(std::vector<pcap::Ipv4Endpoint> endpoints) {}
};

// A server endpoint: address bytes (4 or 16) and port.
struct Endpoint {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
};

using EventQueue = rt::Channel<ConnectionState>;

class ShardPool;
class ConnTable;

// What the connections of one sniffer share with the shard workers; it outlives Run while a
// connection task is still finishing.
struct Conn;

struct SnifferCore {
  std::string device;
  const rt::Clock* clock = nullptr;
  std::atomic<int32_t> activeAsyncConns{0};
  // Progress counters that tests follow: flush-timer expiries handled, packets handed to the
  // workers (by the capture thread alone), and packets the workers have filed (with the next
  // timer armed).
  std::atomic<uint64_t> timerExpiries{0};
  alignas(64) std::atomic<uint64_t> handedOver{0};
  alignas(64) std::atomic<uint64_t> filed{0};
  // Connections whose task ended in a panic, for the capture thread to drop from its table.
  alignas(64) std::atomic<bool> buried{false};
  std::mutex dead_mu;
  std::vector<std::shared_ptr<Conn>> dead;  // guarded by dead_mu
  void Bury(std::shared_ptr<Conn> c);
  // Connection events; dropped (under the exclusive lock) when Run ends so that no task sends one
  // afterwards.
  std::shared_mutex events_mu;
  std::shared_ptr<EventQueue> events;
  void SendEvent(ConnectionState s);
  // Run waits on this for the connection tasks to end.
  std::mutex task_mu;
  std::condition_variable task_cv;
  void NotifyTaskEnded();
};

void nukeAllSniffers();

class TcpConnectionSniffer final : private pcap::FrameSink {
 public:
  // A sniffer over `handle` (owned) watching `bindings` on `device`.
  TcpConnectionSniffer(std::unique_ptr<TcpPacketGenerator> handle, std::string device,
                       std::vector<Endpoint> bindings, TcpConnectionHandlerFactory factory,
                       const rt::Clock& clock = rt::RealClock());
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Set before Run. No queue: no events.
  void SetConnectionEventQueue(std::shared_ptr<EventQueue> q);
  void SetSyncMode(CapSyncMode mode) { syncMode_ = mode; }
  // Shard workers of the asynchronous mode (default: 2).
  void SetAsyncWorkers(int n) { workers_ = n; }

  // Captures on the calling thread until the loop ends (break, end of input, error), then closes
  // every connection and waits (at most 5 s) for the connection tasks. A panic is logged and ends
  // this sniffer; the end of any sniffer breaks the loops of all others.
  void Run(int maxConn);

  // Statistics of the source with the tracked-connection count; end-of-data error unless Run is
  // active.
  [[nodiscard]] Result<Stat> GetPacketStats();
  const std::string& Device() const { return core_->device; }
  const std::vector<Endpoint>& Bindings() const { return bindings_; }
  // Breaks the capture loop (when the source is open).
  void BreakLoop();
  // Running connection tasks.
  int32_t ActiveAsyncConns() const { return core_->activeAsyncConns.load(); }
  // Tracked connections (under the package lock).
  size_t ConnectionCount() const;
  // Flush timers armed on the shard workers, and expiries handled so far (for tests).
  size_t PendingTimers() const;
  uint64_t TimerExpiries() const { return core_->timerExpiries.load(); }
  // True when the workers have filed every packet handed to them.
  bool WorkersCaughtUp() const { return core_->filed.load() == core_->handedOver.load(); }

 private:
  friend class ShardPool;
  friend void nukeAllSniffers();
  friend std::pair<uint64_t, uint64_t> GetGlobalStats();
  bool OnFrame(TcpPacket& p) final { return OnPacket(p); }
  bool OnPacket(TcpPacket& p);
  void CloseConn(std::shared_ptr<Conn> c);
  void SetAsyncMode(Conn& c);
  void EndOfRun(std::exception_ptr panic);
  // Closes the connection at LRU node `node` (evicted).
  void DisposeConnection(uint32_t node);
  void SeenAckStep(Conn& c, const TcpPacket& p);
  // Drops the connections whose task ended in a panic from the table.
  void DropBuried();
  // Tracked connections, less those waiting to be dropped (package lock held).
  size_t TrackedLocked() const;

  // What every packet reads, first: the table while Run is active (the capture thread's alone),
  // the binding keys, and the byte totals (payload and headers, to the server and from it)
  // written by the capture thread alone.
  ConnTable* tab_ = nullptr;
  ShardPool* workers_pool_ = nullptr;
  CapSyncMode syncMode_ = CapSyncMode::kSync;
  std::vector<ConnKey> bindingKeys_;  // set by Run before the loop
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> responseBytes_{0};

  std::shared_ptr<SnifferCore> core_;
  std::unique_ptr<TcpPacketGenerator> handle_;
  std::vector<Endpoint> bindings_;
  TcpConnectionHandlerFactory handlerFactory_;
  int workers_ = 0;

  // Under the package lock.
  std::shared_ptr<ConnTable> table_;
  std::shared_ptr<ShardPool> pool_;
};

// Byte totals of all sniffers since start (payload plus IP and TCP headers): to the server, from
// it.
std::pair<uint64_t, uint64_t> GetGlobalStats();
// Breaks the capture loop of every running sniffer.
void nukeAllSniffers();
// The activity flags: set by the capture for every request or response with payload; the capture
// watchdog tests and resets them (true when the flag was set).
bool ResetRequestsSeen();
bool ResetResponsesSeen();

}  // namespace zr::proto::tcp::sniffer
