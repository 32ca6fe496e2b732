/*
 * Remembers up to a fixed number of distinct values and drops the least recently used one for a
 * new one. known_ maps a value to its node index in list_, whose tail is the most recent; Push and
 * Evict must change both together.
 */
#include "proto/utils/u64lru/lru.h"

namespace zr::proto::utils::u64lru {

Lru::Lru(IdxType capacity) : list_(capacity) { known_.reserve(capacity); }

std::pair<ElemType, PushStatus> Lru::Push(ElemType v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushPresent};
  }
  const auto f = list_.ForceBack(v);
  std::pair<ElemType, PushStatus> res{0, PushAdded};
  if (f.evictedIdx != u64dllist::kNoIdx) {
    known_.erase(f.evictedVal);
    res = {f.evictedVal, PushEvicted};
  }
  known_[v] = f.idx;
  return res;
}

bool Lru::Touch(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  const IdxType idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

std::string Lru::String() const {
  std::string out;
  // Walks from the most recent value back: after pushing 1, 2 and 3 the text is "3 2 1".
  IdxType i = list_.Tail();
  for (IdxType n = 0; n < list_.Len(); n++) {
    if (n > 0) out.push_back(' ');
    out += std::to_string(list_.Get(i));
    i = list_.Prev(i);
  }
  return out;
}

}  // namespace zr::proto::utils::u64lru
