#include "rt/panic.h"

#include <gtest/gtest.h>

namespace zr::rt {

// Outside the anonymous namespace so that the dynamic symbol table names it.
[[gnu::noinline]] void ThrowingFrame() { Panicf("bad %s", "thing"); }

namespace {

TEST(Panic, RecordsValueAndStackWhereMade) {
  try {
    ThrowingFrame();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.Value(), "bad thing");
    EXPECT_STREQ(p.what(), "bad thing");
    EXPECT_NE(p.Stack().find("ThrowPanic"), std::string::npos) << p.Stack();
#ifndef ZR_SANITIZER  // the sanitizer build leaves the test's own frames unnamed
    EXPECT_NE(p.Stack().find("ThrowingFrame"), std::string::npos) << p.Stack();
#endif
  }
}

TEST(Panic, DescribeOtherExceptions) {
  auto info = DescribeException(std::make_exception_ptr(std::runtime_error("rt")));
  EXPECT_EQ(info.value, "rt");
  EXPECT_FALSE(info.stack.empty());
  info = DescribeException(std::make_exception_ptr(42));
  EXPECT_EQ(info.value, "unknown exception");
}

}  // namespace
}  // namespace zr::rt
