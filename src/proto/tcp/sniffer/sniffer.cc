#include "proto/tcp/sniffer/sniffer.h"

#include <algorithm>
#include <thread>

#include "log/log.h"
#include "proto/tcp/sniffer/async.h"
#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/table.h"
#include "rt/panic.h"
#include "sys/ps/netns.h"

namespace zr::proto::tcp::sniffer {

namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;

// Under the package lock.
std::unordered_map<std::string, TcpConnectionSniffer*>* g_registry = nullptr;
// The byte totals of sniffers whose run has ended, and the running sniffers, which keep their own.
uint64_t g_request_bytes = 0;
uint64_t g_response_bytes = 0;
std::vector<const TcpConnectionSniffer*>* g_counting = nullptr;

std::atomic<uint64_t> g_requests_seen{0};
std::atomic<uint64_t> g_responses_seen{0};

constexpr auto kTaskWait = std::chrono::seconds(5);

int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One capture thread feeds the workers: two keep up with it, and each one more spreads the
// connections thinner, so that every worker wakes for fewer packets, and adds a sender to the
// decoders' shared event queue.
constexpr int kDefaultWorkers = 2;

// A counter only the capture thread writes: a plain load and store, no locked instruction.
inline void AddTo(std::atomic<uint64_t>& n, uint64_t v) {
  n.store(n.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

}  // namespace

std::mutex& PackageLock() {
  static std::mutex mu;
  return mu;
}

void SnifferCore::SendEvent(ConnectionState s) {
  std::shared_lock g(events_mu);
  if (events) events->Send(s);
}

void SnifferCore::Bury(std::shared_ptr<Conn> c) {
  std::lock_guard g(dead_mu);
  dead.push_back(std::move(c));
  buried.store(true, std::memory_order_release);
}

void SnifferCore::NotifyTaskEnded() {
  std::lock_guard g(task_mu);
  task_cv.notify_all();
}

TcpConnectionSniffer::TcpConnectionSniffer(std::unique_ptr<TcpPacketGenerator> handle,
                                           std::string device, std::vector<Endpoint> bindings,
                                           TcpConnectionHandlerFactory factory,
                                           const rt::Clock& clock)
    : core_(std::make_shared<SnifferCore>()),
      handle_(std::move(handle)),
      bindings_(std::move(bindings)),
      handlerFactory_(std::move(factory)) {
  core_->device = std::move(device);
  core_->clock = &clock;
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  std::lock_guard g(PackageLock());
  if (handle_) {
    handle_->Close();
    handle_.reset();
  }
}

void TcpConnectionSniffer::SetConnectionEventQueue(std::shared_ptr<EventQueue> q) {
  std::unique_lock g(core_->events_mu);
  core_->events = std::move(q);
}

size_t TcpConnectionSniffer::TrackedLocked() const {
  if (!table_) return 0;
  // The dead are dropped under dead_mu: the two counts agree.
  std::lock_guard g(core_->dead_mu);
  size_t n = table_->Size();
  for (const auto& c : core_->dead) n -= c->tracked.load(std::memory_order_relaxed) ? 1 : 0;
  return n;
}

size_t TcpConnectionSniffer::ConnectionCount() const {
  std::lock_guard g(PackageLock());
  return TrackedLocked();
}

size_t TcpConnectionSniffer::PendingTimers() const {
  std::shared_ptr<ShardPool> pool;
  {
    std::lock_guard g(PackageLock());
    pool = pool_;
  }
  return pool ? pool->PendingTimers() : 0;
}

void TcpConnectionSniffer::BreakLoop() {
  std::lock_guard g(PackageLock());
  if (handle_) handle_->BreakLoop();
}

Result<Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard g(PackageLock());
  if (g_registry == nullptr || !handle_) return Err(EndOfStream());
  auto it = g_registry->find(core_->device);
  if (it == g_registry->end()) return Err(EndOfStream());
  auto st = handle_->GetStats();
  if (st && table_) st->ConnTracked = uint32_t(TrackedLocked());
  return st;
}

void TcpConnectionSniffer::Run(int maxConn) {
  std::exception_ptr panic;
  try {
    {
      auto table = std::make_shared<ConnTable>(uint32_t(std::max(maxConn, 0)));
      bindingKeys_.clear();
      for (const auto& b : bindings_) {
        ConnKey k;
        if (EndpointKey(b.ip, b.port, &k)) bindingKeys_.push_back(k);
      }
      tab_ = table.get();
      std::lock_guard g(PackageLock());
      table_ = std::move(table);
      if (g_registry == nullptr)
        g_registry = new std::unordered_map<std::string, TcpConnectionSniffer*>();
      (*g_registry)[core_->device] = this;
      if (g_counting == nullptr) g_counting = new std::vector<const TcpConnectionSniffer*>();
      g_counting->push_back(this);
    }
    if (syncMode_ != CapSyncMode::kSync) {
      auto pool = std::make_shared<ShardPool>(workers_ > 0 ? workers_ : kDefaultWorkers, core_);
      pool->Start();
      workers_pool_ = pool.get();
      std::lock_guard g(PackageLock());
      pool_ = std::move(pool);
    }

    {
      // Only the capture thread enters the server's network namespace.
      auto ns = sys::ps::SetDefaultNetNamespace();
      handle_->LoopWithSinkAllocless(0, *this);
    }

    DropBuried();
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard g(PackageLock());
      handlerFactory_ = nullptr;
      open = table_->Snapshot();
    }
    for (auto& c : open) CloseConn(std::move(c));
    open.clear();

    {
      std::unique_lock lk(core_->task_mu);
      const auto deadline = core_->clock->Now() + kTaskWait;
      core_->clock->WaitUntil(lk, core_->task_cv, deadline,
                              [&] { return core_->activeAsyncConns.load() == 0; });
    }
    if (const int32_t left = core_->activeAsyncConns.load(); left > 0) {
      log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", core_->device, left);
    } else {
      log::Debugf("[%s] TCP sniffer: exiting", core_->device);
    }
    DropBuried();
    std::lock_guard g(PackageLock());
    table_->Drop();
    table_.reset();
    tab_ = nullptr;
  } catch (...) {
    panic = std::current_exception();
  }
  EndOfRun(panic);
}

void TcpConnectionSniffer::EndOfRun(std::exception_ptr panic) {
  if (panic) {
    const auto info = rt::DescribeException(panic);
    log::Warnf("TCP sniffer exiting with panic: %s %s %s", core_->device, info.value, info.stack);
  }
  std::shared_ptr<ShardPool> pool;
  {
    std::lock_guard g(PackageLock());
    if (g_registry != nullptr) {
      auto it = g_registry->find(core_->device);
      if (it != g_registry->end() && it->second == this) g_registry->erase(it);
    }
    if (g_counting != nullptr) {
      auto it = std::find(g_counting->begin(), g_counting->end(), this);
      if (it != g_counting->end()) {
        g_counting->erase(it);
        // No packet is counted any more: this thread ran the loop.
        g_request_bytes += requestBytes_.exchange(0, std::memory_order_relaxed);
        g_response_bytes += responseBytes_.exchange(0, std::memory_order_relaxed);
      }
    }
    if (handle_) {
      handle_->Close();
      handle_.reset();
    }
    pool = std::move(pool_);
    workers_pool_ = nullptr;
  }
  if (pool) pool->Stop();
  {
    // From here on no connection task sends an event.
    std::unique_lock g(core_->events_mu);
    core_->events.reset();
  }
  try {
    nukeAllSniffers();
  } catch (...) {
  }
}

bool TcpConnectionSniffer::OnPacket(TcpPacket& p) {
  const ConnKey dst = DstKey(p);
  bool isReq = false;
  for (const ConnKey& b : bindingKeys_) {
    if (b == dst) {
      isReq = true;
      break;
    }
  }
  p.IsRequest = isReq;
  const ConnKey key = isReq ? SrcKey(p) : dst;
  const uint16_t flags = p.Flags;
  const bool hasPayload = !p.Payload.empty();
  const bool syn = flags & kFlagSYN;

  AddTo(isReq ? requestBytes_ : responseBytes_, p.Payload.size() + p.HeaderLen);
  if (core_->buried.load(std::memory_order_relaxed)) [[unlikely]]
    DropBuried();
  ConnTable& table = *tab_;
  uint32_t node = ConnTable::kNone;
  Conn* const found = table.Lookup(key, &node);

  if (flags & (kFlagFIN | kFlagRST)) [[unlikely]] {
    if (found == nullptr) return false;
    CloseConn(table.Erase(node));
    core_->SendEvent(flags & kFlagFIN ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  // Only this thread drops a connection from the table, and a worker holds its own reference
  // from the close marker on: a plain pointer does.
  Conn* c;
  if (found != nullptr) [[likely]] {
    c = found;
    if (!hasPayload && !syn) {
      if (!c->seenAck && isReq && c->ackTs == 0 && (flags & kFlagACK)) {
        c->ackTs = UnixNanos(p.Timestamp);
      }
      if (c->lastOpWasARequest) table.Touch(node);
      return false;
    }
    table.Touch(node);
    if (!c->seenAck) SeenAckStep(*c, p);
  } else {
    // Only a request with payload or a SYN from either side opens a connection.
    if ((!hasPayload && !syn) || (!isReq && !syn)) return false;
    if (table.Full()) DisposeConnection(table.LeastRecent());
    auto fresh = std::make_shared<Conn>();
    c = fresh.get();
    c->key = key;
    c->owner = this;
    c->handler = handlerFactory_();
    table.Add(std::move(fresh));
    if (syncMode_ == CapSyncMode::kAsync) SetAsyncMode(*c);
    if (isReq && syn && !(flags & kFlagACK) && !hasPayload) {
      core_->SendEvent(ConnOpenSyn);
      c->synTs = UnixNanos(p.Timestamp);
    } else {
      c->seenAck = true;
      core_->SendEvent(ConnOpenNoSyn);
    }
  }

  if (hasPayload) {
    c->lastOpWasARequest = isReq;
    // Mostly set already: a load keeps the cache line shared with the watchdog.
    auto& seen = isReq ? g_requests_seen : g_responses_seen;
    if (seen.load(std::memory_order_relaxed) == 0) seen.store(1);
  }

  switch (c->syncStatus.load()) {
    case StatusSync: {
      const auto res = c->pushPacket(p);
      if (res.gaveUp) {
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
      } else if (res.pending && syncMode_ == CapSyncMode::kAuto) {
        SetAsyncMode(*c);
      }
      break;
    }
    case StatusAsync:
      AddTo(core_->handedOver, 1);
      workers_pool_->HandOver(*c, p);
      break;
    default:
      break;  // given up or closing: dropped
  }
  return false;
}

// The handshake bookkeeping of a known connection (the SYN latency measurement itself is not
// wanted by this agent; only its end is tracked).
void TcpConnectionSniffer::SeenAckStep(Conn& c, const TcpPacket& p) {
  const bool hasPayload = !p.Payload.empty();
  const uint16_t f = p.Flags;
  if (!p.IsRequest && !hasPayload && c.synTs != 0) return;
  if (p.IsRequest && c.synTs != 0 && (f & kFlagSYN) && !(f & kFlagACK) && !hasPayload) return;
  c.seenAck = true;
}

void TcpConnectionSniffer::DisposeConnection(uint32_t node) {
  CloseConn(tab_->Erase(node));
  core_->SendEvent(ConnCloseLru);
}

void TcpConnectionSniffer::DropBuried() {
  std::vector<std::shared_ptr<Conn>> gone;
  {
    std::lock_guard g(core_->dead_mu);
    core_->buried.store(false, std::memory_order_relaxed);
    for (auto& c : core_->dead) {
      // Its key may belong to a newer connection already, or the table to nobody.
      if (tab_ != nullptr && tab_->RemoveIfCurrent(c.get())) gone.push_back(std::move(c));
    }
    core_->dead.clear();
  }
  // The worker may still hold packets of them: the last reference goes behind those.
  for (auto& c : gone) CloseConn(std::move(c));
}

void TcpConnectionSniffer::CloseConn(std::shared_ptr<Conn> c) {
  switch (c->syncStatus.load()) {
    case StatusSync:
    case StatusSyncGivenUp:
      c->closeSync();
      break;
    case StatusAsync:
    case StatusAsyncGivenUp:
      c->syncStatus.store(StatusAsyncClosing);
      workers_pool_->Close(std::move(c));
      break;
    default:
      // Its task ended already; the worker may still hold packets of it.
      if (c->shard >= 0) workers_pool_->Release(std::move(c));
      break;
  }
}

void TcpConnectionSniffer::SetAsyncMode(Conn& c) {
  c.core = core_;
  workers_pool_->Attach(c);
  c.syncStatus.store(StatusAsync);
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard g(PackageLock());
  std::pair<uint64_t, uint64_t> out{g_request_bytes, g_response_bytes};
  if (g_counting != nullptr) {
    for (const TcpConnectionSniffer* s : *g_counting) {
      out.first += s->requestBytes_.load(std::memory_order_relaxed);
      out.second += s->responseBytes_.load(std::memory_order_relaxed);
    }
  }
  return out;
}

void nukeAllSniffers() {
  std::lock_guard g(PackageLock());
  if (g_registry == nullptr) return;
  for (auto& [name, s] : *g_registry) {
    try {
      if (s->handle_) s->handle_->BreakLoop();
    } catch (...) {
      // One sniffer's failure does not stop the walk.
    }
  }
}

bool ResetRequestsSeen() {
  uint64_t one = 1;
  return g_requests_seen.compare_exchange_strong(one, 0);
}

bool ResetResponsesSeen() {
  uint64_t one = 1;
  return g_responses_seen.compare_exchange_strong(one, 0);
}

}  // namespace zr::proto::tcp::sniffer
