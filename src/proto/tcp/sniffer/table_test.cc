// The connection table against a plain model: lookups, removals from the middle of probe runs,
// growth, the LRU order and removal of a connection that has since been replaced.
#include "proto/tcp/sniffer/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace zr::proto::tcp::sniffer {
namespace {

// Keys that differ in one part only: the family, the port, or a high address word (an IPv4 key
// and an IPv6 key share their first address word).
std::vector<ConnKey> KeyUniverse() {
  std::vector<ConnKey> keys;
  for (uint32_t i = 0; i < 60; i++) {
    keys.push_back(ConnKey::Make(true, uint16_t(40000 + i % 7), 0x0100000a + (i << 24), 0, 0, 0));
    keys.push_back(ConnKey::Make(false, uint16_t(40000 + i % 7), 0x0100000a + (i << 24), 0, 0, 0));
    keys.push_back(ConnKey::Make(false, uint16_t(40000 + i % 7), 0x0100000a + (i << 24), 0, 0, i));
  }
  return keys;
}

auto Tie(const ConnKey& k) { return std::make_tuple(k.lo, k.hi, k.portFamily); }
struct KeyLess {
  bool operator()(const ConnKey& a, const ConnKey& b) const { return Tie(a) < Tie(b); }
};

TEST(ConnTableTest, AgreesWithAModelUnderRandomTraffic) {
  constexpr uint32_t kMax = 64;
  const std::vector<ConnKey> keys = KeyUniverse();
  ConnTable t(kMax);
  std::map<ConnKey, std::shared_ptr<Conn>, KeyLess> model;
  std::list<ConnKey> lru;  // least recently used first
  std::mt19937 rng(7);

  const auto check = [&](int step) {
    ASSERT_EQ(t.Size(), model.size()) << "step " << step;
    for (const ConnKey& k : keys) {
      const uint32_t node = t.Find(k);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(node, ConnTable::kNone) << "step " << step << " key " << k.String();
      } else {
        ASSERT_NE(node, ConnTable::kNone) << "step " << step << " key " << k.String();
        ASSERT_EQ(t.At(node), it->second.get()) << "step " << step;
        uint32_t found = ConnTable::kNone;
        ASSERT_EQ(t.Lookup(k, &found), it->second.get()) << "step " << step;
        ASSERT_EQ(found, node) << "step " << step;
        ASSERT_EQ(it->second->usageListNode, node) << "step " << step;
      }
    }
    if (lru.empty()) {
      ASSERT_EQ(t.LeastRecent(), ConnTable::kNone);
    } else {
      ASSERT_EQ(t.At(t.LeastRecent())->key, lru.front()) << "step " << step;
    }
  };

  for (int step = 0; step < 20000; step++) {
    const ConnKey& k = keys[rng() % keys.size()];
    const auto it = model.find(k);
    switch (rng() % 4) {
      case 0:
      case 1:  // a packet: touch a known connection, or open one (evicting when full)
        if (it != model.end()) {
          t.Touch(t.Find(k));
          lru.remove(k);
          lru.push_back(k);
          break;
        }
        if (t.Full()) {
          const ConnKey old = lru.front();
          auto gone = t.Erase(t.LeastRecent());
          ASSERT_EQ(gone->key, old);
          model.erase(old);
          lru.pop_front();
        }
        {
          auto c = std::make_shared<Conn>();
          c->key = k;
          model[k] = c;
          lru.push_back(k);
          t.Add(std::move(c));
        }
        break;
      case 2:  // a FIN
        if (it == model.end()) break;
        ASSERT_EQ(t.Erase(t.Find(k)), it->second);
        model.erase(it);
        lru.remove(k);
        break;
      case 3: {  // a task removing its connection, which may since have been replaced
        Conn stale;
        stale.key = k;
        ASSERT_FALSE(t.RemoveIfCurrent(&stale));
        if (it == model.end()) break;
        ASSERT_TRUE(t.RemoveIfCurrent(it->second.get()));
        ASSERT_FALSE(t.RemoveIfCurrent(it->second.get()));
        model.erase(it);
        lru.remove(k);
        break;
      }
    }
    check(step);
    if (HasFatalFailure()) return;
  }

  std::vector<Conn*> snap;
  for (const auto& c : t.Snapshot()) snap.push_back(c.get());
  std::vector<Conn*> want;
  for (const auto& [k, c] : model) want.push_back(c.get());
  std::sort(snap.begin(), snap.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(snap, want);

  // After Drop nothing is tracked, and a late removal by a task changes nothing.
  ASSERT_FALSE(model.empty());
  auto survivor = model.begin()->second;
  t.Drop();
  EXPECT_EQ(t.Size(), 0u);
  for (const ConnKey& k : keys) EXPECT_EQ(t.Find(k), ConnTable::kNone);
  EXPECT_FALSE(t.RemoveIfCurrent(survivor.get()));
}

}  // namespace
}  // namespace zr::proto::tcp::sniffer
