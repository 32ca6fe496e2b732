/*
 * Checks identifiers against fixed MD5 values and checks that the byte and text forms agree, with
 * no state shared between the tests.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr::core::ident {
namespace {

// Expected values are the leading 8 bytes of well-known MD5 digests.
TEST(IdentTest, LeadingDigestBytesBigEndian) {
  struct Case {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"", 0xd41d8cd98f00b204ULL},     // d41d8cd98f00b204e9800998ecf8427e
      {"abc", 0x900150983cd24fb0ULL},  // 900150983cd24fb0d6963f7d28e17f72
      {"hello world", 0x5eb63bbbe01eeed0ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.want) << c.text;
  }
  // Its first 8 bytes are the identifier expected for "abc"; the other 8 never reach an
  // identifier.
  std::array<uint8_t, 16> full = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(MD5Sum("abc"), full);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(IDFromBytes(abc), 0x900150983cd24fb0ULL);
  // An empty span has a null data pointer, and must still hash like empty text.
  EXPECT_EQ(IDFromBytes({}), 0xd41d8cd98f00b204ULL);
}

TEST(IdentTest, BytesAndTextAgreeAndEmbeddedNulCounts) {
  // The explicit length keeps the NUL and the "b"; without it the string would end at "a".
  std::string with_nul("a\0b", 3);
  std::vector<uint8_t> bytes(with_nul.begin(), with_nul.end());
  EXPECT_EQ(IDFromString(with_nul), IDFromBytes(bytes));
  EXPECT_NE(IDFromString(with_nul), IDFromString("a"));
}

}  // namespace
}  // namespace zr::core::ident
