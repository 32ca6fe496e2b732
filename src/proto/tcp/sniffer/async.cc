#include "proto/tcp/sniffer/async.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "log/log.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace zr::proto::tcp::sniffer {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
// Records a worker runs before it looks at its timers again.
constexpr size_t kBatch = 256;

const auto kLater = [](const auto& a, const auto& b) { return a > b; };

}  // namespace

ShardPool::ShardPool(int workers, std::shared_ptr<SnifferCore> core) : core_(std::move(core)) {
  static_assert((kShardRingBytes & (kShardRingBytes - 1)) == 0);
  static_assert(offsetof(Record, kind) == sizeof(uint32_t));
  const int n = std::max(1, workers);
  for (int i = 0; i < n; i++) shards_.push_back(std::make_unique<Shard>(kShardRingBytes));
}

ShardPool::~ShardPool() {
  // Stop joined or detached every worker; a worker may itself hold the last reference.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  // No worker runs any more (each holds a reference): the references left in the rings go.
  for (auto& sh : shards_) {
    for (uint64_t at = sh->take; at != sh->head.load(std::memory_order_acquire);) {
      unsigned char* p = &sh->buf[at & sh->mask];
      uint32_t size;
      std::memcpy(&size, p, sizeof size);
      const Kind kind = Kind(p[offsetof(Record, kind)]);
      if (kind == kClose || kind == kRelease) {
        std::destroy_at(reinterpret_cast<std::shared_ptr<Conn>*>(reinterpret_cast<Record*>(p)->ref));
      }
      at += size;
    }
  }
}

void ShardPool::Start() {
  for (size_t i = 0; i < shards_.size(); i++) {
    Shard* sh = shards_[i].get();
    threads_.push_back(rt::Go(rt::Sprintf("sniffer.shard.%s.%d", core_->device, i),
                              [self = shared_from_this(), sh] { self->Worker(*sh); }));
  }
}

void ShardPool::Attach(Conn& c) {
  c.shard = int(ConnKeyHash()(c.key) % shards_.size());
  core_->activeAsyncConns.fetch_add(1);
}

// Room for a record with `payload` bytes after it, at the ring's current put position (a pad
// record fills the end of the ring when the record would cross it).
ShardPool::Record* ShardPool::Reserve(Shard& sh, size_t payload) {
  const size_t need = RoundUp(sizeof(Record) + payload);
  const size_t cap = sh.mask + 1;
  const size_t toEnd = cap - (sh.put & sh.mask);
  const size_t pad = toEnd < need ? toEnd : 0;
  if (sh.put + pad + need - sh.tailSeen > cap) WaitForRoom(sh, pad + need);
  if (pad > 0) {
    unsigned char* p = &sh.buf[sh.put & sh.mask];
    const uint32_t size = uint32_t(pad);
    std::memcpy(p, &size, sizeof size);
    p[offsetof(Record, kind)] = kPad;
    sh.put += pad;
  }
  auto* r = reinterpret_cast<Record*>(&sh.buf[sh.put & sh.mask]);
  r->size = uint32_t(need);
  sh.put += need;
  return r;
}

void ShardPool::WaitForRoom(Shard& sh, size_t need) {
  const size_t cap = sh.mask + 1;
  const auto room = [&] {
    sh.tailSeen = sh.tail.load(std::memory_order_seq_cst);
    return sh.put + need - sh.tailSeen <= cap;
  };
  if (room()) return;
  // What is reserved already must reach the worker, and the worker must run to make room.
  Publish(sh);
  std::unique_lock lk(sh.mu);
  if (sh.state.load() != kAwake) {
    sh.state.store(kAwake);
    sh.woken = true;
    sh.cv.notify_one();
  }
  // Announced before the last look, which the worker's advance of the tail cannot then miss.
  sh.spaceWanted.store(true, std::memory_order_seq_cst);
  sh.space.wait(lk, room);
  sh.spaceWanted.store(false, std::memory_order_relaxed);
}

void ShardPool::Publish(Shard& sh) {
  sh.head.store(sh.put, std::memory_order_seq_cst);
  // A sleeping worker is woken at once; a napping one only when its ring fills up, so that a
  // burst reaches it in one wake-up rather than one per packet. Read after the publication: a
  // worker that goes to sleep meanwhile sees the record in its last look.
  const int st = sh.state.load(std::memory_order_seq_cst);
  if (st == kAwake) [[likely]]
    return;
  if (st == kNapping) {
    // The worker's tail is looked at only when the last one seen leaves the ring filling up.
    const size_t quarter = (sh.mask + 1) / 4;
    if (sh.put - sh.tailSeen < quarter) return;
    sh.tailSeen = sh.tail.load(std::memory_order_acquire);
    if (sh.put - sh.tailSeen < quarter) return;
  }
  std::lock_guard g(sh.mu);
  if (sh.state.load(std::memory_order_relaxed) == kAwake) return;
  sh.state.store(kAwake, std::memory_order_relaxed);
  sh.woken = true;
  sh.cv.notify_one();
}

void ShardPool::HandOver(Conn& c, const TcpPacket& p) {
  Shard& sh = ShardOf(c);
  const size_t n = p.Payload.size();
  Record* r = Reserve(sh, n);
  r->kind = kPacket;
  r->conn = &c;
  r->fields = p;
  auto* payload = reinterpret_cast<unsigned char*>(r) + sizeof(Record);
  if (n > 0) std::memcpy(payload, p.Payload.data(), n);
  Publish(sh);
}

void ShardPool::Push(Conn& c, Kind kind, std::shared_ptr<Conn> ref) {
  Shard& sh = ShardOf(c);
  Record* r = Reserve(sh, 0);
  r->kind = kind;
  r->conn = &c;
  std::construct_at(reinterpret_cast<std::shared_ptr<Conn>*>(r->ref), std::move(ref));
  Publish(sh);
}

void ShardPool::Close(std::shared_ptr<Conn> c) {
  Conn& conn = *c;
  Push(conn, kClose, std::move(c));
}

void ShardPool::Release(std::shared_ptr<Conn> c) {
  Conn& conn = *c;
  Push(conn, kRelease, std::move(c));
}

void ShardPool::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& sh : shards_) {
    std::lock_guard g(sh->mu);
    sh->stop = true;
    sh->cv.notify_all();
  }
  // A task still running may be stuck in its decoder; its worker then finishes on its own.
  const bool idle = core_->activeAsyncConns.load() == 0;
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (idle) {
      t.join();
    } else {
      t.detach();
    }
  }
}

size_t ShardPool::PendingTimers() const {
  size_t n = 0;
  for (const auto& sh : shards_) n += sh->armed.load();
  return n;
}

void ShardPool::Worker(Shard& sh) {
  for (;;) {
    const size_t ran = Drain(sh);
    const size_t fired = FireDueTimers(sh);
    if (ran > 0) sh.busy = true;
    if (ran > 0 || fired > 0) continue;
    std::unique_lock lk(sh.mu);
    if (sh.stop && sh.head.load() == sh.take) break;
    lk.unlock();
    Idle(sh);
  }
}

void ShardPool::Idle(Shard& sh) {
  // Timers whose connection ended or was re-armed earlier go first, so that the wait below
  // ends at the next real expiry.
  while (!sh.timers.empty()) {
    const Timer& t = sh.timers.front();
    if (t.gen == t.conn->timer_gen && t.conn->timerLive) break;
    std::pop_heap(sh.timers.begin(), sh.timers.end(), kLater);
    sh.timers.pop_back();
  }
  std::unique_lock lk(sh.mu);
  const auto wake = [&] { return sh.woken || sh.stop; };
  if (sh.busy) {
    // Packets are coming: nap briefly and look again, so that the capture thread hands them over
    // without waking this thread, a system call on its side for every packet. A nap on a real
    // clock: it only batches hand-overs, and a timer due meanwhile is at most a nap late.
    sh.busy = false;
    sh.state.store(kNapping, std::memory_order_seq_cst);
    sh.cv.wait_for(lk, kNap, wake);
  } else {
    // A nap brought nothing: sleep until a hand-over, a timer or the stop. The last look at the
    // ring follows the announcement, so a record published before it is not slept through.
    sh.state.store(kSleeping, std::memory_order_seq_cst);
    if (sh.head.load(std::memory_order_seq_cst) == sh.take) {
      if (sh.timers.empty()) {
        sh.cv.wait(lk, wake);
      } else {
        core_->clock->WaitUntil(lk, sh.cv, sh.timers.front().deadline, wake);
      }
    }
  }
  sh.woken = false;
  sh.state.store(kAwake, std::memory_order_relaxed);
}

size_t ShardPool::Drain(Shard& sh) {
  const uint64_t head = sh.head.load(std::memory_order_acquire);
  size_t ran = 0;
  uint64_t packets = 0;
  while (sh.take != head && ran < kBatch) {
    unsigned char* p = &sh.buf[sh.take & sh.mask];
    uint32_t size;
    std::memcpy(&size, p, sizeof size);
    const Kind kind = Kind(p[offsetof(Record, kind)]);
    if (kind != kPad) {
      auto* r = reinterpret_cast<Record*>(p);
      Conn& c = *r->conn;
      ran++;
      if (kind == kPacket) {
        packets++;
        if (c.syncStatus.load(std::memory_order_relaxed) != StatusClosed) {
          TcpPacket pkt;
          static_cast<pcap::pkt::TcpPacketFields&>(pkt) = r->fields;
          pkt.Payload = {p + sizeof(Record), r->fields.Payload.size()};
          pkt.Saved = false;
          try {
            File(c, pkt);
            if (!c.touched) {
              c.touched = true;
              sh.touched.push_back(c.shared_from_this());
            }
          } catch (...) {
            EndTask(sh, c, std::current_exception());
          }
        }
      } else {
        auto* ref = reinterpret_cast<std::shared_ptr<Conn>*>(r->ref);
        const std::shared_ptr<Conn> hold = std::move(*ref);
        std::destroy_at(ref);
        if (kind == kClose && c.syncStatus.load() != StatusClosed) EndTask(sh, c, nullptr);
      }
    }
    sh.take += size;
  }
  // The room goes back once per batch: the capture thread reads the tail only when it runs
  // short of room, and then finds a batch's worth.
  if (ran > 0 || sh.take != sh.tail.load(std::memory_order_relaxed)) {
    sh.tail.store(sh.take, std::memory_order_seq_cst);
    if (sh.spaceWanted.load(std::memory_order_seq_cst)) [[unlikely]] {
      std::lock_guard g(sh.mu);
      sh.space.notify_one();
    }
  }
  if (!sh.touched.empty()) {
    // Every packet restarts the silence measurement: the timers of the batch start now.
    const auto now = core_->clock->Now();
    for (auto& c : sh.touched) {
      c->touched = false;
      if (c->syncStatus.load() != StatusClosed) Arm(sh, *c, now);
    }
    sh.touched.clear();
  }
  if (packets > 0) core_->filed.fetch_add(packets);
  return ran;
}

size_t ShardPool::FireDueTimers(Shard& sh) {
  if (sh.timers.empty()) return 0;
  size_t fired = 0;
  auto now = core_->clock->Now();
  while (!sh.timers.empty() && sh.timers.front().deadline <= now) {
    std::pop_heap(sh.timers.begin(), sh.timers.end(), kLater);
    Timer t = std::move(sh.timers.back());
    sh.timers.pop_back();
    Conn& c = *t.conn;
    if (t.gen != c.timer_gen || !c.timerLive) continue;  // re-armed earlier, or ended
    if (c.deadline > t.deadline) {
      // Pushed back by packets since it was queued: it waits for the later deadline.
      sh.timers.push_back(Timer{c.deadline, t.gen, std::move(t.conn)});
      std::push_heap(sh.timers.begin(), sh.timers.end(), kLater);
      continue;
    }
    Disarm(sh, c);
    OnTimer(sh, c);
    fired++;
    now = core_->clock->Now();
  }
  return fired;
}

void ShardPool::GiveUp(Conn& c) {
  c.gaveUp = true;
  uint32_t from = StatusSync;
  bool moved = c.syncStatus.compare_exchange_strong(from, StatusSyncGivenUp);
  if (!moved) {
    from = StatusAsync;
    moved = c.syncStatus.compare_exchange_strong(from, StatusAsyncGivenUp);
  }
  if (moved) {
    c.request.packets.clear();
    c.response.packets.clear();
  }
  core_->SendEvent(ConnEncrypted);
}

void ShardPool::File(Conn& c, const TcpPacket& p) {
  if (c.gaveUp) return;
  const auto res = c.pushPacket(p);
  if (res.gaveUp) {
    GiveUp(c);
    c.wait = {};
    return;
  }
  if (res.pending) {
    if (c.wait.count() == 0 || p.IsRequest != c.dirRequest) {
      c.wait = kFirstFlushDelay;
      c.sameDirection = false;
      c.dirRequest = p.IsRequest;
    } else {
      c.sameDirection = true;
    }
  } else if (c.wait.count() != 0) {
    c.wait = {};
    c.sameDirection = false;
    c.dirRequest = p.IsRequest;
  }
}

void ShardPool::OnTimer(Shard& sh, Conn& c) {
  try {
    if (!c.sameDirection && c.wait <= kForceFlushAfter) {
      c.wait *= 2;
    } else {
      const bool force = c.wait > kForceFlushAfter;
      switch (c.sendPartialPayload(c.dirRequest, force, true)) {
        case PartialFail:
          c.wait *= 2;
          break;
        case PartialSent:
          c.wait = kFirstFlushDelay;
          break;
        case PartialCleared:
          c.wait = {};
          break;
        default:
          rt::Panicf("sendPartialPayload unknown res");
      }
      c.sameDirection = false;
    }
  } catch (...) {
    EndTask(sh, c, std::current_exception());
    core_->timerExpiries.fetch_add(1);
    return;
  }
  Arm(sh, c, core_->clock->Now());
  core_->timerExpiries.fetch_add(1);
}

void ShardPool::Arm(Shard& sh, Conn& c, rt::Clock::time_point now) {
  if (c.wait.count() == 0) {
    Disarm(sh, c);
    return;
  }
  const auto deadline = now + c.wait;
  c.deadline = deadline;
  // A queued timer due no later than this one stays: when it comes due it waits on for the
  // connection's deadline. Only an earlier deadline needs an entry of its own.
  if (c.timerLive && c.queuedDeadline <= deadline) return;
  if (!c.timerLive) {
    c.timerLive = true;
    sh.armed.fetch_add(1);
  }
  c.timer_gen++;
  c.queuedDeadline = deadline;
  sh.timers.push_back(Timer{deadline, c.timer_gen, c.shared_from_this()});
  std::push_heap(sh.timers.begin(), sh.timers.end(), kLater);
}

void ShardPool::Disarm(Shard& sh, Conn& c) {
  if (!c.timerLive) return;
  c.timerLive = false;
  c.timer_gen++;
  sh.armed.fetch_sub(1);
}

void ShardPool::EndTask(Shard& sh, Conn& c, std::exception_ptr panic) {
  if (panic) {
    const auto info = rt::DescribeException(panic);
    log::Warnf("Recovered from panic: %s %s %s", core_->device, info.value, info.stack);
    // The capture thread drops it from its table.
    core_->Bury(c.shared_from_this());
  }
  try {
    if (!c.gaveUp) c.pushFIN(true, false);
    c.handler->OnClear();
    c.processingResponse = false;
  } catch (...) {
    // A panic while closing is swallowed without a log line.
  }
  Disarm(sh, c);
  c.handler.reset();
  c.request.packets.clear();
  c.response.packets.clear();
  c.syncStatus.store(StatusClosed);
  core_->activeAsyncConns.fetch_sub(1);
  core_->NotifyTaskEnded();
}

}  // namespace zr::proto::tcp::sniffer
