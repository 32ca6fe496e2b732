/*
 * Drives a two-slot set through pushes, touches and evictions, reading its order back from String;
 * each test builds its own set, and its expectations depend on the calls made before them.
 */
#include "proto/utils/u64lru/lru.h"

#include <gtest/gtest.h>

namespace zr::proto::utils::u64lru {
namespace {

TEST(LruTest, PushEvictAndOrder) {
  Lru l(2);
  EXPECT_EQ(l.Push(1), std::make_pair(ElemType(0), PushAdded));
  EXPECT_EQ(l.Push(2), std::make_pair(ElemType(0), PushAdded));
  EXPECT_EQ(l.Push(1), std::make_pair(ElemType(0), PushPresent));
  // Pushing 1 again moved it ahead of 2, so 2 is the one that leaves.
  EXPECT_EQ(l.Push(3), std::make_pair(ElemType(2), PushEvicted));
  EXPECT_EQ(l.String(), "3 1");
  EXPECT_EQ(l.Len(), 2);

  EXPECT_FALSE(l.Evict(2));
  EXPECT_EQ(l.String(), "3 1");
  EXPECT_TRUE(l.Evict(3));
  EXPECT_EQ(l.String(), "1");
  // The evicted value is forgotten: pushing it again adds it.
  EXPECT_EQ(l.Push(3), std::make_pair(ElemType(0), PushAdded));
  // The order is "3 1" here, so 1 makes room for the largest value 64 bits can hold.
  EXPECT_EQ(l.Push(18446744073709551615u), std::make_pair(ElemType(1), PushEvicted));
  EXPECT_EQ(l.String(), "18446744073709551615 3");
  EXPECT_TRUE(l.Evict(3));
  EXPECT_TRUE(l.Evict(18446744073709551615u));
  EXPECT_EQ(l.String(), "");
  EXPECT_EQ(l.Len(), 0);
}

TEST(LruTest, TouchMovesAKnownValueAndAddsNothing) {
  Lru l(2);
  EXPECT_FALSE(l.Touch(1));
  EXPECT_EQ(l.Len(), 0);
  l.Push(1);
  l.Push(2);
  EXPECT_TRUE(l.Touch(1));
  EXPECT_EQ(l.String(), "1 2");
  EXPECT_EQ(l.Push(3), std::make_pair(ElemType(2), PushEvicted));  // 1 was kept by the touch
}

}  // namespace
}  // namespace zr::proto::utils::u64lru
