/*
 * Checks the form and length of identifiers, the byte-to-digit mapping with a fixed source, and
 * the exit on a failing one.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace zr::core::uuid {
namespace {

bool IsLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(UuidTest, LowerHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = Rand();
    ASSERT_TRUE(IsLowerHex(id, 32)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(IsLowerHex(Rand(8), 16));
  EXPECT_EQ(Rand(0), "");
  // Every byte value maps to its two digits.
  auto fixed = [](unsigned char* b, int n) {
    for (int i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 0x4f);
    return 1;
  };
  // The source yields i * 0x4f, that is 0x00, 0x4f, 0x9e and 0xed.
  EXPECT_EQ(detail::RandWith(4, fixed), "004f9eed");
}

TEST(UuidDeathTest, FailingSourceIsFatalNotZeros) {
  auto failing = [](unsigned char*, int) { return 0; };
  // The exit happens in a child process, whose status and error output are checked here.
  EXPECT_EXIT((void)detail::RandWith(16, failing), testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] uuid: cryptographic random source failed");
}

}  // namespace
}  // namespace zr::core::uuid
