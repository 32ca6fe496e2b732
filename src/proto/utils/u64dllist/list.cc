/*
 * Keeps the nodes of a circular list in node_ and their free indices in freelist_, used as a stack
 * whose top is at position length_. PushBack takes the index at that position and Remove puts its
 * index back there, so the index freed last is handed out first. A free node has next set to
 * kNoIdx, which is how InUse recognizes it.
 */
#include "proto/utils/u64dllist/list.h"

#include "rt/panic.h"

namespace zr::proto::utils::u64dllist {

List::List(IdxType capacity) : capacity_(capacity) {
  if (capacity == 0) rt::Panicf("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

void List::Init() {
  for (IdxType i = 0; i < capacity_; i++) {
    freelist_[i] = i;
    node_[i] = tnode{0, kNoIdx, kNoIdx};
  }
  first_ = kNoIdx;
  length_ = 0;
}

IdxType List::Check(IdxType idx) const {
  if (!InUse(idx)) rt::Panicf("index out of range [%d] with length %d", idx, length_);
  return idx;
}

ElemType List::Get(IdxType idx) const {
  if (!InUse(idx)) rt::Panicf("Get with invalid idx");
  return node_[idx].val;
}

IdxType List::PushBack(ElemType v) {
  if (length_ >= capacity_) {
    rt::Panicf("index out of range [%d] with length %d", length_, capacity_);
  }
  const IdxType t = freelist_[length_];
  length_++;
  tnode& n = node_[t];
  n.val = v;
  if (first_ == kNoIdx) {
    n.prev = n.next = t;
    first_ = t;
    return t;
  }
  const IdxType h = first_;
  const IdxType l = node_[h].prev;
  n.prev = l;
  n.next = h;
  node_[l].next = t;
  node_[h].prev = t;
  return t;
}

List::Forced List::ForceBack(ElemType v) {
  if (!Full()) return Forced{PushBack(v), kNoIdx, 0};
  const IdxType h = first_;
  // Remove leaves h on top of the free indices, so the PushBack below gets the same index.
  const ElemType old = Remove(h);
  return Forced{PushBack(v), h, old};
}

void List::MoveToBack(IdxType idx) {
  Check(idx);
  if (node_[first_].prev == idx) return;  // already the tail
  if (idx == first_) {
    // In a circle the old head becomes the tail by moving the head on.
    first_ = node_[idx].next;
    return;
  }
  // Here idx is neither head nor tail, so unlinking it leaves both ends in place.
  tnode& x = node_[idx];
  node_[x.prev].next = x.next;
  node_[x.next].prev = x.prev;
  const IdxType h = first_;
  const IdxType l = node_[h].prev;
  x.prev = l;
  x.next = h;
  node_[l].next = idx;
  node_[h].prev = idx;
}

ElemType List::Remove(IdxType idx) {
  if (length_ == 0 || !InUse(idx)) rt::Panicf("Remove and item not present");
  length_--;
  freelist_[length_] = idx;
  tnode& x = node_[idx];
  if (length_ == 0) {
    first_ = kNoIdx;
  } else {
    if (idx == first_) first_ = x.next;
    // With two nodes, prev and next are the same node, which ends up linked to itself, as a single
    // node must be.
    node_[x.prev].next = x.next;
    node_[x.next].prev = x.prev;
  }
  const ElemType v = x.val;
  x = tnode{0, kNoIdx, kNoIdx};
  return v;
}

}  // namespace zr::proto::utils::u64dllist
