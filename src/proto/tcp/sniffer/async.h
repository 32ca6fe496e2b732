// Internal: the shard workers of the asynchronous mode. A connection belongs to one shard (by its
// key); each shard has one worker thread, so the thread count stays fixed however many
// connections run.
//
// The capture thread hands packets to a shard through a ring of bytes that only it writes and
// only the shard's worker reads: each record is the packet's fields followed by its payload, so
// a hand-over is one copy into memory that is reused, with no allocation and no lock. The worker
// files the packet with its payload read in place; what the decoder leaves waiting in the streams
// is copied out, as on the capture thread. A ring holds at most kShardRingBytes; the capture
// thread waits while the record it hands over does not fit. The flush timers live in a heap that
// only the worker touches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace zr::proto::tcp::sniffer {

// Bytes of packets (fields and payload) a shard's ring holds before the capture thread waits:
// small enough to stay mostly in the caches, large enough for a burst of some 700 segments of a
// 1,500-byte link while the worker is held up, and several of the largest packets.
inline constexpr size_t kShardRingBytes = size_t{1} << 20;
// The first flush delay; it doubles while nothing flushes, and a flush is forced once the delay
// that just expired exceeds kForceFlushAfter.
inline constexpr std::chrono::milliseconds kFirstFlushDelay{200};
inline constexpr std::chrono::seconds kForceFlushAfter{5};
// How long a worker that has just run connections waits before it looks for more by itself.
inline constexpr std::chrono::milliseconds kNap{1};

class ShardPool : public std::enable_shared_from_this<ShardPool> {
 public:
  ShardPool(int workers, std::shared_ptr<SnifferCore> core);
  ~ShardPool();
  void Start();
  // Gives `c` its shard and counts it active.
  void Attach(Conn& c);
  // Hands a packet of `c` to its worker (capture thread only); waits while the ring is full.
  // The payload is copied; the connection must stay in the table until Close or Release.
  void HandOver(Conn& c, const TcpPacket& p);
  // The close marker: the worker finishes the connection. It carries the last reference the
  // capture thread had.
  void Close(std::shared_ptr<Conn> c);
  // Lets go of a connection whose task has ended already, behind the packets still queued for it.
  void Release(std::shared_ptr<Conn> c);
  // Asks the workers to end once idle; joins them when no connection task is left, else leaves
  // them to finish on their own.
  void Stop();
  // Flush timers waiting in all shards (for tests).
  size_t PendingTimers() const;
  int Workers() const { return int(shards_.size()); }

 private:
  enum Kind : uint8_t { kPad, kPacket, kClose, kRelease };
  // The head of a record in the ring; a packet's payload follows it.
  struct Record {
    uint32_t size;  // of the whole record, a multiple of alignof(Record)
    Kind kind;
    Conn* conn;
    pcap::pkt::TcpPacketFields fields;
    // kClose and kRelease: a std::shared_ptr<Conn> built here.
    alignas(std::shared_ptr<Conn>) unsigned char ref[sizeof(std::shared_ptr<Conn>)];
  };
  struct Timer {
    rt::Clock::time_point deadline;
    uint64_t gen;
    std::shared_ptr<Conn> conn;
    bool operator>(const Timer& o) const { return deadline > o.deadline; }
  };
  // What the worker does when it is not running connections: napping, it looks for work again
  // soon by itself; sleeping, a hand-over has to wake it.
  enum State : int { kAwake, kNapping, kSleeping };
  struct Shard {
    explicit Shard(size_t bytes) : buf(new unsigned char[bytes]), mask(bytes - 1) {}
    std::unique_ptr<unsigned char[]> buf;
    const size_t mask;
    // Positions in bytes since the start; each end keeps the other's last seen value to itself.
    alignas(64) std::atomic<uint64_t> head{0};  // written by the capture thread
    uint64_t put = 0;                           // capture thread: head not yet published
    uint64_t tailSeen = 0;                      // capture thread
    alignas(64) std::atomic<uint64_t> tail{0};  // written by the worker
    uint64_t take = 0;                          // worker
    alignas(64) std::atomic<int> state{kAwake};
    std::atomic<bool> spaceWanted{false};  // the capture thread waits for room
    std::atomic<size_t> armed{0};          // connections with a flush timer
    alignas(64) std::mutex mu;             // only for going to sleep and waking
    std::condition_variable cv;            // a hand-over for a sleeper, or stop
    std::condition_variable space;         // room in the ring
    bool woken = false;
    bool stop = false;
    bool busy = false;          // worker: it ran connections since it last waited
    std::vector<Timer> timers;  // worker: min-heap on deadline
    std::vector<std::shared_ptr<Conn>> touched;  // worker: filed in the batch being run
  };

  Record* Reserve(Shard& sh, size_t payload);
  void Publish(Shard& sh);
  void Push(Conn& c, Kind kind, std::shared_ptr<Conn> ref);
  void WaitForRoom(Shard& sh, size_t need);
  void Worker(Shard& sh);
  // Runs what the ring holds (a batch at most); the number of records run.
  size_t Drain(Shard& sh);
  size_t FireDueTimers(Shard& sh);
  void Idle(Shard& sh);
  void OnTimer(Shard& sh, Conn& c);
  void File(Conn& c, const TcpPacket& p);
  void Arm(Shard& sh, Conn& c, rt::Clock::time_point now);
  void Disarm(Shard& sh, Conn& c);
  void EndTask(Shard& sh, Conn& c, std::exception_ptr panic);
  void GiveUp(Conn& c);
  Shard& ShardOf(const Conn& c) { return *shards_[size_t(c.shard)]; }

  std::shared_ptr<SnifferCore> core_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::jthread> threads_;
  bool stopped_ = false;
};

}  // namespace zr::proto::tcp::sniffer
