#include "proto/tcp/sniffer/async.h"

#include <algorithm>

#include "log/log.h"
#include "proto/tcp/sniffer/table.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace zr::proto::tcp::sniffer {

ShardPool::ShardPool(int workers, std::shared_ptr<SnifferCore> core,
                     std::shared_ptr<ConnTable> table)
    : core_(std::move(core)), table_(std::move(table)) {
  const int n = std::max(1, workers);
  for (int i = 0; i < n; i++) shards_.push_back(std::make_unique<Shard>());
}

ShardPool::~ShardPool() {
  // Stop joined or detached every worker; a worker may itself hold the last reference.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void ShardPool::Start() {
  for (size_t i = 0; i < shards_.size(); i++) {
    Shard* sh = shards_[i].get();
    threads_.push_back(rt::Go(rt::Sprintf("sniffer.shard.%s.%d", core_->device, i),
                              [self = shared_from_this(), sh] { self->Worker(*sh); }));
  }
}

void ShardPool::Attach(const std::shared_ptr<Conn>& c) {
  c->shard = int(ConnKeyHash()(c->key) % shards_.size());
  core_->activeAsyncConns.fetch_add(1);
}

void ShardPool::Enqueue(const std::shared_ptr<Conn>& c, Conn::Item item) {
  Shard& sh = ShardOf(*c);
  std::unique_lock lk(sh.mu);
  sh.space.wait(lk, [&] { return c->retired || c->queue.size() < kConnQueueCapacity; });
  if (c->retired) return;
  c->queue.push_back(std::move(item));
  if (!c->in_ready) {
    c->in_ready = true;
    sh.ready.push_back(c);
  }
  // A sleeping worker is woken once; a napping one only when the connection's queue fills up,
  // so that the capture thread does not come to block on it.
  if (sh.state == Shard::kSleeping ||
      (sh.state == Shard::kNapping && c->queue.size() >= kConnQueueCapacity / 2)) {
    sh.state = Shard::kAwake;
    sh.cv.notify_one();
  }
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

size_t ShardPool::PendingTimers() {
  size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard g(sh->mu);
    for (const auto& t : sh->timers) n += t.gen == t.conn->timer_gen && !t.conn->retired;
  }
  return n;
}

void ShardPool::Worker(Shard& sh) {
  const auto later = [](const Timer& a, const Timer& b) { return a > b; };
  std::unique_lock lk(sh.mu);
  for (;;) {
    if (!sh.ready.empty()) {
      std::shared_ptr<Conn> c = std::move(sh.ready.front());
      sh.ready.pop_front();
      c->in_ready = false;
      sh.busy = true;
      std::deque<Conn::Item> items;
      items.swap(c->queue);
      sh.space.notify_all();
      lk.unlock();
      Process(sh, c, items);
      items.clear();
      lk.lock();
      continue;
    }
    // Drop timers that were re-armed or whose task ended.
    while (!sh.timers.empty()) {
      const Timer& t = sh.timers.front();
      if (t.gen == t.conn->timer_gen && !t.conn->retired) break;
      std::pop_heap(sh.timers.begin(), sh.timers.end(), later);
      sh.timers.pop_back();
    }
    if (!sh.timers.empty() && sh.timers.front().deadline <= core_->clock->Now()) {
      std::pop_heap(sh.timers.begin(), sh.timers.end(), later);
      std::shared_ptr<Conn> c = std::move(sh.timers.back().conn);
      sh.timers.pop_back();
      lk.unlock();
      OnTimer(sh, c);
      lk.lock();
      continue;
    }
    if (sh.stop) break;
    const auto wake = [&] { return !sh.ready.empty() || sh.stop; };
    if (sh.busy) {
      // Packets are coming: nap briefly and look again, so that the capture thread hands them
      // over without waking this thread, a system call on its side for every packet. A nap on a
      // real clock: it only batches hand-overs, and a timer due meanwhile is at most a nap late.
      sh.busy = false;
      sh.state = Shard::kNapping;
      sh.cv.wait_for(lk, kNap, wake);
    } else {
      // A nap brought nothing: sleep until a hand-over, a timer or the stop.
      sh.state = Shard::kSleeping;
      if (sh.timers.empty()) {
        sh.cv.wait(lk, wake);
      } else {
        core_->clock->WaitUntil(lk, sh.cv, sh.timers.front().deadline, wake);
      }
    }
    sh.state = Shard::kAwake;
  }
}

void ShardPool::Process(Shard& sh, const std::shared_ptr<Conn>& c, std::deque<Conn::Item>& items) {
  uint64_t packets = 0;
  for (const auto& it : items) packets += !it.close;
  for (auto& it : items) {
    if (c->syncStatus.load() == StatusClosed) break;  // the task ended; the rest is dropped
    if (it.close) {
      EndTask(sh, c, nullptr);
      break;
    }
    try {
      File(c, it.p);
    } catch (...) {
      EndTask(sh, c, std::current_exception());
      break;
    }
  }
  if (c->syncStatus.load() != StatusClosed) Arm(sh, c);
  core_->filed.fetch_add(packets);
}

void ShardPool::GiveUp(const std::shared_ptr<Conn>& c) {
  c->gaveUp = true;
  uint32_t from = StatusSync;
  bool moved = c->syncStatus.compare_exchange_strong(from, StatusSyncGivenUp);
  if (!moved) {
    from = StatusAsync;
    moved = c->syncStatus.compare_exchange_strong(from, StatusAsyncGivenUp);
  }
  if (moved) {
    c->request.packets.clear();
    c->response.packets.clear();
  }
  core_->SendEvent(ConnEncrypted);
}

void ShardPool::File(const std::shared_ptr<Conn>& c, const TcpPacket& p) {
  if (c->gaveUp) return;
  const auto res = c->pushPacket(p);
  if (res.gaveUp) {
    GiveUp(c);
    c->wait = {};
    return;
  }
  if (res.pending) {
    if (c->wait.count() == 0 || p.IsRequest != c->dirRequest) {
      c->wait = kFirstFlushDelay;
      c->sameDirection = false;
      c->dirRequest = p.IsRequest;
    } else {
      c->sameDirection = true;
    }
  } else if (c->wait.count() != 0) {
    c->wait = {};
    c->sameDirection = false;
    c->dirRequest = p.IsRequest;
  }
}

void ShardPool::OnTimer(Shard& sh, const std::shared_ptr<Conn>& c) {
  try {
    if (!c->sameDirection && c->wait <= kForceFlushAfter) {
      c->wait *= 2;
    } else {
      const bool force = c->wait > kForceFlushAfter;
      switch (c->sendPartialPayload(c->dirRequest, force, true)) {
        case PartialFail:
          c->wait *= 2;
          break;
        case PartialSent:
          c->wait = kFirstFlushDelay;
          break;
        case PartialCleared:
          c->wait = {};
          break;
        default:
          rt::Panicf("sendPartialPayload unknown res");
      }
      c->sameDirection = false;
    }
  } catch (...) {
    EndTask(sh, c, std::current_exception());
    core_->timerExpiries.fetch_add(1);
    return;
  }
  Arm(sh, c);
  core_->timerExpiries.fetch_add(1);
}

void ShardPool::Arm(Shard& sh, const std::shared_ptr<Conn>& c) {
  // Every packet and every expiry restarts the silence measurement.
  const auto deadline = core_->clock->Now() + c->wait;
  std::lock_guard g(sh.mu);
  c->timer_gen++;
  if (c->wait.count() > 0 && !c->retired) {
    sh.timers.push_back(Timer{deadline, c->timer_gen, c});
    std::push_heap(sh.timers.begin(), sh.timers.end(),
                   [](const Timer& a, const Timer& b) { return a > b; });
  }
}

void ShardPool::EndTask(Shard& sh, const std::shared_ptr<Conn>& c, std::exception_ptr panic) {
  if (panic) {
    const auto info = rt::DescribeException(panic);
    log::Warnf("Recovered from panic: %s %s %s", core_->device, info.value, info.stack);
    std::lock_guard g(PackageLock());
    table_->RemoveIfCurrent(c.get());
  }
  try {
    if (!c->gaveUp) c->pushFIN(true, false);
    c->handler->OnClear();
    c->processingResponse = false;
  } catch (...) {
    // A panic while closing is swallowed without a log line.
  }
  {
    std::lock_guard g(sh.mu);
    c->retired = true;
    c->queue.clear();
    c->timer_gen++;
    sh.space.notify_all();
  }
  c->handler.reset();
  c->request.packets.clear();
  c->response.packets.clear();
  c->syncStatus.store(StatusClosed);
  core_->activeAsyncConns.fetch_sub(1);
  core_->NotifyTaskEnded();
}

}  // namespace zr::proto::tcp::sniffer
