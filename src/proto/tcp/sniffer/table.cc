#include "proto/tcp/sniffer/table.h"

#include <algorithm>

#include "rt/panic.h"

namespace zr::proto::tcp::sniffer {

namespace {
constexpr size_t kFirstSlots = 16;
}  // namespace

ConnTable::ConnTable(uint32_t maxConn)
    : slots_(kFirstSlots), mask_(kFirstSlots - 1), lru_(maxConn) {
  std::copy_n(ConnKeyHash::ProcessSeed(), 4, seed_);
}

void ConnTable::Add(std::shared_ptr<Conn> c) {
  const size_t n = count_.load(std::memory_order_relaxed);
  if (2 * (n + 1) > slots_.size()) Grow();
  const uint32_t node = lru_.PushBack(0);
  // The list hands out its lowest free node first, so the nodes stay below the peak count.
  if (node >= conns_.size()) conns_.resize(std::max<size_t>(node + 1, 2 * conns_.size()));
  c->usageListNode = node;
  c->tracked.store(true, std::memory_order_relaxed);
  newest_ = node;
  size_t i = Home(c->key);
  while (slots_[i].conn != nullptr) i = (i + 1) & mask_;
  slots_[i] = Slot{c->key, c.get()};
  conns_[node] = std::move(c);
  count_.store(n + 1, std::memory_order_relaxed);
}

std::shared_ptr<Conn> ConnTable::Erase(uint32_t node) {
  std::shared_ptr<Conn> c = std::move(conns_[node]);
  if (!c) rt::Panicf("connection table: no connection at node %d", node);
  size_t i = Home(c->key);
  while (slots_[i].conn != c.get()) {
    if (slots_[i].conn == nullptr) rt::Panicf("connection table: key of node %d missing", node);
    i = (i + 1) & mask_;
  }
  EraseSlot(i);
  lru_.Remove(node);
  c->tracked.store(false, std::memory_order_relaxed);
  if (node == newest_) newest_ = kNone;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return c;
}

bool ConnTable::RemoveIfCurrent(const Conn* c) {
  if (dropped_) return false;
  const uint32_t node = Find(c->key);
  if (node == kNone || conns_[node].get() != c) return false;
  Erase(node);
  return true;
}

void ConnTable::Drop() {
  dropped_ = true;
  for (auto& s : slots_) s.conn = nullptr;
  count_.store(0, std::memory_order_relaxed);
  for (auto& c : conns_) {
    if (c) c->tracked.store(false, std::memory_order_relaxed);
  }
  conns_.clear();
  lru_.Init();
  newest_ = kNone;
}

std::vector<std::shared_ptr<Conn>> ConnTable::Snapshot() const {
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(Size());
  for (const auto& c : conns_) {
    if (c) out.push_back(c);
  }
  return out;
}

void ConnTable::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.conn == nullptr) continue;
    size_t i = Home(s.key);
    while (slots_[i].conn != nullptr) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

// Backward-shift deletion: every entry of the probe run after slot i that may live closer to its
// home moves up, so lookups never need tombstones.
void ConnTable::EraseSlot(size_t i) {
  for (size_t j = (i + 1) & mask_; slots_[j].conn != nullptr; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].key);
    // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i].conn = nullptr;
}

}  // namespace zr::proto::tcp::sniffer
