#include "sys/ps/probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rt/testing/tempdir.h"

namespace zr::sys::ps {
namespace {

namespace fs = std::filesystem;

TEST(IOStatsTest, ParsesTheKnownKeys) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
    ioStats want;
  };
  const Case cases[] = {
      {"rchar: 10\nsyscr: 2\n", "", {.Rchar = 10, .Syscr = 2}},
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
       "cancelled_write_bytes: 7\n",
       "",
       {1, 2, 3, 4, 5, 6, 7}},
      // Unknown keys count as keys; surrounding blanks are trimmed.
      {"  other: 5  \nrchar: 9", "", {.Rchar = 9}},
      {"no counters here\n: 5\nrchar:\n", "failed to parse any IO counters", {}},
      {"", "failed to parse any IO counters", {}},
      {"rchar: ten\n", "strconv.ParseUint: parsing \"ten\": invalid syntax", {}},
      {"rchar: 18446744073709551616\n",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    auto got = parseIOstats(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Rchar, c.want.Rchar);
    EXPECT_EQ(got->Wchar, c.want.Wchar);
    EXPECT_EQ(got->Syscr, c.want.Syscr);
    EXPECT_EQ(got->Syscw, c.want.Syscw);
    EXPECT_EQ(got->ReadBytes, c.want.ReadBytes);
    EXPECT_EQ(got->WriteBytes, c.want.WriteBytes);
    EXPECT_EQ(got->CancelledWriteBytes, c.want.CancelledWriteBytes);
  }
}

TEST(DentCountTest, CountsEntriesBesidesDotAndDotDot) {
  const rt::testing::ScopedTempDir tmp("zr-dents-");
  const fs::path dir = tmp / "d";
  for (int n : {0, 5, 3000}) {
    SCOPED_TRACE(n);
    fs::remove_all(dir);
    fs::create_directory(dir);
    // Long names make more than one getdents64 call for the large directory.
    for (int i = 0; i < n; i++) {
      std::ofstream(dir / (std::string(200, 'x') + std::to_string(i)));
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(getDentCount(fd), uint64_t(n));
    ::close(fd);
  }
  // Not a directory: the call fails, and that counts as nothing.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(getDentCount(fd), 0u);
  ::close(fd);
}

// The agent's own process: both counts agree with the descriptors it holds, and its I/O counters
// read; a process that does not exist gives 0 and an error.
TEST(ProbesTest, OwnProcess) {
  int extra[3];
  for (int& fd : extra) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const uint64_t fast = getFileDescriptorCount("/proc", getpid(), true);
  const uint64_t listed = getFileDescriptorCount("/proc", getpid(), false);
  EXPECT_EQ(fast, listed);
  EXPECT_GE(fast, 6u);  // standard streams, the three above
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(getFileDescriptorCount("/proc", getpid(), true), fast - 3);

  EXPECT_EQ(getFileDescriptorCount("/proc", 0, true), 0u);
  EXPECT_FALSE(ReadIOStats("/proc", 0).has_value());
  auto io = ReadIOStats("/proc", getpid());
  ASSERT_TRUE(io.has_value()) << io.error().Text();
  EXPECT_GT(io->Rchar, 0u);
  auto probes = RunStartupProbes();
  EXPECT_TRUE(probes.io_stats_available);
  EXPECT_TRUE(probes.fast_fd_count);
}

}  // namespace
}  // namespace zr::sys::ps
