// List: a fixed-capacity circular doubly linked list of 64-bit values whose nodes live in one
// array and link by 32-bit indices. A node's index is a stable handle while the node is in use, so
// an owner can store it elsewhere. Nothing is allocated after construction; no locking inside.
//
// The head is the least recently used node; the head's prev is the tail (most recently used).
#pragma once

#include <cstdint>
#include <vector>

namespace zr::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;

class List {
 public:
  // Panics "invalid list capacity" for capacity 0.
  explicit List(IdxType capacity);

  // Empties the list: every index free, the lowest reused first.
  void Init();
  // Appends v as the tail and returns its index. The list must not be full (panics otherwise).
  IdxType PushBack(ElemType v);

  struct Forced {
    IdxType idx;          // index of v
    IdxType evictedIdx;   // kNoIdx when nothing was evicted
    ElemType evictedVal;  // 0 when nothing was evicted
  };
  // PushBack, evicting the head first when the list is full.
  Forced ForceBack(ElemType v);
  // Makes node idx the tail. idx must be in use (panics otherwise).
  void MoveToBack(IdxType idx);
  // Removes node idx and returns its value; panics "Remove and item not present" when the list is
  // empty or idx is free.
  ElemType Remove(IdxType idx);

  bool Full() const { return length_ == capacity_; }
  IdxType Len() const { return length_; }
  IdxType Capacity() const { return capacity_; }
  // The least recently used node, kNoIdx when empty.
  IdxType Head() const { return first_; }
  // The most recently used node, kNoIdx when empty.
  IdxType Tail() const { return first_ == kNoIdx ? kNoIdx : node_[first_].prev; }
  IdxType Prev(IdxType idx) const { return node_[Check(idx)].prev; }
  IdxType Next(IdxType idx) const { return node_[Check(idx)].next; }
  // Value of node idx; panics "Get with invalid idx" when idx is free or out of range.
  ElemType Get(IdxType idx) const;
  bool InUse(IdxType idx) const { return idx < capacity_ && node_[idx].next != kNoIdx; }

 private:
  struct tnode {
    ElemType val;
    IdxType prev;
    IdxType next;  // kNoIdx: free
  };
  // Panics with an index-out-of-range text unless idx is a node in use.
  IdxType Check(IdxType idx) const;

  std::vector<tnode> node_;
  std::vector<IdxType> freelist_;  // entries from position length_ on are free
  IdxType first_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_;
};

}  // namespace zr::proto::utils::u64dllist
