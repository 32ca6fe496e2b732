/*
 * Runs the link reader on real links in a temporary directory made for each test, covering lengths
 * around the buffer growth and the full error text.
 */
#include "core/os/os.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace zr::core::os {
namespace {

class ReadlinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/readlink_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ReadlinkTest, TargetsOfAnyLength) {
  // Around the first buffer size, and far beyond it (the target need not exist).
  for (size_t len : {1, 127, 128, 129, 255, 256, 300, 4000}) {
    // The slash counts towards the length: 127 fits the first buffer, while 128 fills it exactly
    // and forces a second read.
    std::string target = "/" + std::string(len - 1, 'x');
    std::string link = dir_ + "/l" + std::to_string(len);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << len;
    auto got = Readlink(link);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, target) << len;
  }
}

TEST_F(ReadlinkTest, ErrorsNameOperationPathAndCause) {
  std::string missing = dir_ + "/missing";
  auto r = Readlink(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "readlink " + missing + ": no such file or directory");
  // A directory exists but is no link, which the system reports as EINVAL.
  auto notlink = Readlink(dir_);
  ASSERT_FALSE(notlink.has_value());
  EXPECT_EQ(notlink.error().Text(), "readlink " + dir_ + ": invalid argument");
}

}  // namespace
}  // namespace zr::core::os
