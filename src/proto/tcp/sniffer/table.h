// Internal: the connection table of one sniffer. Only the sniffer's capture thread reads or
// changes it; other threads read its size alone.
//
// The table is an open-addressing hash (linear probing, backward-shift deletion) from the client
// endpoint key to the connection's LRU node; the connections themselves sit in a vector indexed by
// that node. One probe sequence per packet finds the connection, its LRU position and its owner
// reference, and nothing is allocated while the set of connections stays the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/key.h"
#include "proto/utils/u64dllist/list.h"

namespace zr::proto::tcp::sniffer {

// One lock for the package: the registry, the sniffers' table references and the byte totals.
std::mutex& PackageLock();

class ConnTable {
 public:
  static constexpr uint32_t kNone = utils::u64dllist::kNoIdx;

  // At most maxConn connections; panics "invalid list capacity" for 0.
  explicit ConnTable(uint32_t maxConn);

  // The LRU node of the connection of `key`, or kNone.
  uint32_t Find(const ConnKey& key) const {
    uint32_t node = kNone;
    Lookup(key, &node);
    return node;
  }
  // The connection of `key` (nullptr when there is none) and its LRU node.
  Conn* Lookup(const ConnKey& key, uint32_t* node) const {
    if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
    const uint32_t h = ConnKeyHash::Hash32(key, seed_);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.conn == nullptr) return nullptr;
      if (s.key == key) {
        *node = s.conn->usageListNode;
        return s.conn;
      }
    }
  }
  Conn* At(uint32_t node) const { return conns_[node].get(); }
  const std::shared_ptr<Conn>& SharedAt(uint32_t node) const { return conns_[node]; }

  // Adds `c`, whose key is not in the table, as the most recently used; the table must not be
  // full. Sets c->usageListNode.
  void Add(std::shared_ptr<Conn> c);
  // Removes the connection at `node` from the table and the LRU and hands back the reference.
  std::shared_ptr<Conn> Erase(uint32_t node);
  // Removes `c` only while the table still maps its key to it (its LRU node may otherwise already
  // belong to another connection).
  bool RemoveIfCurrent(const Conn* c);
  // Drops every connection; afterwards nothing is tracked any more and RemoveIfCurrent does
  // nothing.
  void Drop();

  void Touch(uint32_t node) {
    if (node == newest_) return;
    lru_.MoveToBack(node);
    newest_ = node;
  }
  bool Full() const { return lru_.Full(); }
  // The least recently used connection's node, kNone when empty.
  uint32_t LeastRecent() const { return lru_.Head(); }
  // Readable without the lock (the count alone).
  size_t Size() const { return count_.load(std::memory_order_relaxed); }
  // Every tracked connection, in no particular order.
  std::vector<std::shared_ptr<Conn>> Snapshot() const;

 private:
  // Half a cache line, so that a probe reads one line.
  struct alignas(32) Slot {
    ConnKey key;
    Conn* conn = nullptr;  // owned through conns_[conn->usageListNode]; nullptr: empty
  };
  static_assert(sizeof(Slot) == 32);
  size_t Home(const ConnKey& k) const { return ConnKeyHash::Hash32(k, seed_) & mask_; }
  void Grow();
  void EraseSlot(size_t i);

  // The hash secret, copied from the process's so that a probe reads it beside the slots.
  uint64_t seed_[4];
  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t mask_ = 0;
  // Changed by one thread at a time (the capture thread, or the lock holder); read by any.
  std::atomic<size_t> count_{0};
  std::vector<std::shared_ptr<Conn>> conns_;  // by LRU node
  // Least recently used first; the node value itself is unused.
  utils::u64dllist::List lru_;
  // The node last made most recent (Add, Touch), while it still is; kNone when unknown.
  uint32_t newest_ = kNone;
  bool dropped_ = false;
};

}  // namespace zr::proto::tcp::sniffer
