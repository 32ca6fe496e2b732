// Lru: a bounded set of 64-bit values that forgets its least recently used value. No allocation
// after construction beyond the map's nodes; no locking inside.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "proto/utils/u64dllist/list.h"

namespace zr::proto::utils::u64lru {

using ElemType = u64dllist::ElemType;
using IdxType = u64dllist::IdxType;

enum PushStatus : uint8_t {
  PushAdded = 0,    // added
  PushPresent = 1,  // already present; moved to most recent
  PushEvicted = 2,  // added after evicting the least recently used value
};

class Lru {
 public:
  // Panics "invalid list capacity" for capacity 0.
  explicit Lru(IdxType capacity);

  // Returns (evicted value, status); the evicted value is 0 unless the status is PushEvicted.
  std::pair<ElemType, PushStatus> Push(ElemType v);
  // Makes a known v the most recently used; false when v is not known (nothing is added).
  bool Touch(ElemType v);
  // Forgets v; false when it was not known.
  bool Evict(ElemType v);
  int Len() const { return int(list_.Len()); }
  // The values from most to least recently used, space-separated.
  std::string String() const;

 private:
  u64dllist::List list_;
  std::unordered_map<ElemType, IdxType> known_;
};

}  // namespace zr::proto::utils::u64lru
