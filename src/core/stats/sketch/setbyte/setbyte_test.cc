/*
 * Pins the checksum to fixed values and shows that keying a sketch by bytes equals keying it by
 * their checksum.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include <gtest/gtest.h>

namespace zr::core::stats::sketch::setbyte {
namespace {

TEST(Crc64Test, XzParameters) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAu);  // the standard check value
  EXPECT_EQ(Crc64(""), 0u);
  // The explicit length keeps the zero byte, which a plain literal would lose.
  EXPECT_EQ(Crc64(std::string_view("\0", 1)), 0x1FADA17364673F59u);
  EXPECT_EQ(Crc64("6789", Crc64("12345")), 0x995DC9BBDF1939FAu);
}

TEST(SetByteTest, KeysAreTheChecksumsOfTheBytes) {
  auto by_bytes = set::NewSketch(100);
  auto by_key = set::NewSketch(100);
  EXPECT_EQ(Update(*by_bytes, "name=value"), set::kNever);
  EXPECT_EQ(Update(*by_bytes, "name=value"), set::kDefinitely);
  EXPECT_EQ(Update(*by_bytes, "name=other"), set::kNever);
  // Repeats the three updates in the same order, so the two sketches must print alike.
  by_key->Update(Crc64("name=value"));
  by_key->Update(Crc64("name=value"));
  by_key->Update(Crc64("name=other"));
  EXPECT_EQ(by_bytes->String(), by_key->String());
  EXPECT_EQ(by_bytes->UsedLower(), 2u);
}

}  // namespace
}  // namespace zr::core::stats::sketch::setbyte
