/*
 * Checks the list's order, links, reuse of indices and panics. Walk reads the whole circle through
 * the public methods and verifies the links on the way, so comparing its result tests the
 * structure as well as the values. The last test mirrors random operations in a deque of value and
 * index pairs and compares the two after every step.
 */
#include "proto/utils/u64dllist/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "rt/panic.h"

namespace zr::proto::utils::u64dllist {
namespace {

// Values from head (least recent) to tail, walking next links; checks the prev links agree.
std::vector<ElemType> Walk(const List& l) {
  std::vector<ElemType> out;
  if (l.Len() == 0) {
    EXPECT_EQ(l.Head(), kNoIdx);
    return out;
  }
  IdxType i = l.Head();
  // Bounded by Len, so wrong links cannot make the walk endless; after Len steps it must be back
  // at the head.
  for (IdxType n = 0; n < l.Len(); n++) {
    out.push_back(l.Get(i));
    EXPECT_EQ(l.Prev(l.Next(i)), i);
    i = l.Next(i);
  }
  EXPECT_EQ(i, l.Head()) << "the list is not a circle of its length";
  return out;
}

std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const rt::Panic& p) {
    return p.Value();
  }
  // An empty result means f raised no rt::Panic, so the checks for a non-empty text accept any
  // message.
  return "";
}

TEST(ListTest, MoveHeadToBackAdvancesHead) {
  List l(3);
  const IdxType i10 = l.PushBack(10);
  l.PushBack(20);
  l.PushBack(30);
  EXPECT_TRUE(l.Full());
  EXPECT_EQ(l.Get(l.Head()), 10u);
  l.MoveToBack(i10);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{20, 30, 10}));
  EXPECT_EQ(l.Tail(), i10);

  // ForceBack on the full list evicts the head and reuses its index.
  const IdxType head = l.Head();
  const auto f = l.ForceBack(40);
  // The order before was 20, 30, 10, so 20 at index 1 is evicted and 40 takes over index 1.
  EXPECT_EQ(f.evictedIdx, head);
  EXPECT_EQ(f.evictedVal, 20u);
  EXPECT_EQ(f.idx, head);
  EXPECT_EQ(Walk(l), (std::vector<ElemType>{30, 10, 40}));
}

TEST(ListTest, MisuseRaisesPanics) {
  EXPECT_EQ(PanicText([] { List l(0); }), "invalid list capacity");
  List l(2);
  const IdxType i = l.PushBack(7);
  EXPECT_EQ(l.Remove(i), 7u);
  EXPECT_EQ(l.Head(), kNoIdx);
  EXPECT_EQ(PanicText([&] { l.Remove(i); }), "Remove and item not present");
  l.PushBack(1);
  // The push above reused index 0, so the list is not empty and index 1 is free: this reaches the
  // InUse half of the condition in Remove.
  EXPECT_EQ(PanicText([&] { l.Remove(1); }), "Remove and item not present");  // free node
  l.PushBack(2);
  EXPECT_NE(PanicText([&] { l.PushBack(3); }), "");  // full
  EXPECT_NE(PanicText([&] { l.MoveToBack(5); }), "");
  EXPECT_EQ(PanicText([&] { (void)l.Get(9); }), "Get with invalid idx");
}

// Random operations against a reference model, at a small capacity so that the full and empty
// edges are hit often.
TEST(ListTest, MatchesReferenceModel) {
  std::mt19937 rng(42);
  for (IdxType cap : {1u, 2u, 5u}) {
    List l(cap);
    std::deque<std::pair<ElemType, IdxType>> model;  // head first
    ElemType next = 1;
    for (int step = 0; step < 5000; step++) {
      // An operation that does not fit the state, such as a removal from an empty list, is
      // skipped, but the comparison still runs.
      const int op = int(rng() % 4);
      if (op == 0 && !l.Full()) {
        const IdxType idx = l.PushBack(next);
        model.push_back({next++, idx});
      } else if (op == 1) {
        const auto f = l.ForceBack(next);
        if (model.size() == cap) {
          ASSERT_EQ(f.evictedVal, model.front().first);
          ASSERT_EQ(f.evictedIdx, model.front().second);
          model.pop_front();
        } else {
          ASSERT_EQ(f.evictedIdx, kNoIdx);
        }
        model.push_back({next++, f.idx});
      } else if (op == 2 && !model.empty()) {
        const size_t k = rng() % model.size();
        const auto e = model[k];
        l.MoveToBack(e.second);
        model.erase(model.begin() + long(k));
        model.push_back(e);
      } else if (op == 3 && !model.empty()) {
        const size_t k = rng() % model.size();
        ASSERT_EQ(l.Remove(model[k].second), model[k].first);
        model.erase(model.begin() + long(k));
      }
      std::vector<ElemType> want;
      for (const auto& e : model) want.push_back(e.first);
      ASSERT_EQ(Walk(l), want) << "step " << step;
    }
    l.Init();
    EXPECT_EQ(l.Len(), 0u);
    // Whatever order the indices were freed in, Init makes 0 the next one.
    EXPECT_EQ(l.PushBack(9), 0u);
  }
}

}  // namespace
}  // namespace zr::proto::utils::u64dllist
