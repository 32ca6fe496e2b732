// Internal: the shard workers of the asynchronous mode. A connection belongs to one shard (by its
// key); each shard has one worker thread, a ready list of connections with queued packets and a
// timer heap for the flush timers, so the thread count stays fixed however many connections run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace zr::proto::tcp::sniffer {

// Packets a connection's queue holds before the capture thread blocks.
inline constexpr size_t kConnQueueCapacity = 100;
// The first flush delay; it doubles while nothing flushes, and a flush is forced once the delay
// that just expired exceeds kForceFlushAfter.
inline constexpr std::chrono::milliseconds kFirstFlushDelay{200};
inline constexpr std::chrono::seconds kForceFlushAfter{5};
// How long a worker that has just run connections waits before it looks for more by itself.
inline constexpr std::chrono::milliseconds kNap{1};

class ShardPool : public std::enable_shared_from_this<ShardPool> {
 public:
  ShardPool(int workers, std::shared_ptr<SnifferCore> core, std::shared_ptr<ConnTable> table);
  ~ShardPool();
  void Start();
  // Gives `c` its shard and counts it active.
  void Attach(const std::shared_ptr<Conn>& c);
  // Queues an item for the connection's worker; blocks while its queue is full. Dropped once the
  // connection's task has ended.
  void Enqueue(const std::shared_ptr<Conn>& c, Conn::Item item);
  // Asks the workers to end once idle; joins them when no connection task is left, else leaves
  // them to finish on their own.
  void Stop();
  // Flush timers waiting in all shards (for tests).
  size_t PendingTimers();
  int Workers() const { return int(shards_.size()); }

 private:
  struct Timer {
    rt::Clock::time_point deadline;
    uint64_t gen;
    std::shared_ptr<Conn> conn;
    bool operator>(const Timer& o) const { return deadline > o.deadline; }
  };
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;     // work, a new earlier timer, or stop
    std::condition_variable space;  // a connection's queue drained
    std::deque<std::shared_ptr<Conn>> ready;
    std::vector<Timer> timers;  // min-heap on deadline
    bool stop = false;
    // What the worker does when it is not running connections: napping, it looks for work
    // again soon by itself; sleeping, a hand-over has to wake it.
    enum State { kAwake, kNapping, kSleeping } state = kAwake;
    bool busy = false;  // the worker ran a connection since it last waited
  };
  void Worker(Shard& sh);
  void Process(Shard& sh, const std::shared_ptr<Conn>& c, std::deque<Conn::Item>& items);
  void OnTimer(Shard& sh, const std::shared_ptr<Conn>& c);
  void File(const std::shared_ptr<Conn>& c, const TcpPacket& p);
  void Arm(Shard& sh, const std::shared_ptr<Conn>& c);
  void EndTask(Shard& sh, const std::shared_ptr<Conn>& c, std::exception_ptr panic);
  void GiveUp(const std::shared_ptr<Conn>& c);
  Shard& ShardOf(const Conn& c) { return *shards_[size_t(c.shard)]; }

  std::shared_ptr<SnifferCore> core_;
  std::shared_ptr<ConnTable> table_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::jthread> threads_;
  bool stopped_ = false;
};

}  // namespace zr::proto::tcp::sniffer
