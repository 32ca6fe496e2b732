// Internal: the connection table of one sniffer and the package lock that guards it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proto/tcp/sniffer/conn.h"
#include "proto/tcp/sniffer/key.h"
#include "proto/utils/u64dllist/list.h"

namespace zr::proto::tcp::sniffer {

// One lock for the package: the registry, every sniffer's table and LRU, and the byte totals.
std::mutex& PackageLock();

struct ConnTable {
  explicit ConnTable(uint32_t maxConn) : lru(maxConn), lruKeys(maxConn) {}
  std::unordered_map<ConnKey, std::shared_ptr<Conn>, ConnKeyHash> connections;
  // Least recently used first; the node index is kept in the connection, its key here.
  utils::u64dllist::List lru;
  std::vector<ConnKey> lruKeys;
  bool dropped = false;  // Run ended: nothing is tracked any more

  // Removes `c` from the table and the LRU only while the table still maps its key to it (its LRU
  // node may otherwise already belong to another connection). Lock held.
  bool RemoveIfCurrent(const std::shared_ptr<Conn>& c) {
    if (dropped) return false;
    auto it = connections.find(c->key);
    if (it == connections.end() || it->second != c) return false;
    connections.erase(it);
    if (lru.InUse(c->usageListNode)) lru.Remove(c->usageListNode);
    return true;
  }
};

}  // namespace zr::proto::tcp::sniffer
