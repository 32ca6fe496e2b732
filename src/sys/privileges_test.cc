/*
 * Checks the capability parsing and the kernel release reading against temporary files with chosen
 * content, so that most results don't depend on the account running the tests. User ids 1000 and 0
 * are passed in directly. The public functions, which read the live system, get only checks that
 * hold on any Linux host.
 */
#include "sys/privileges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zr::sys {
namespace {

// Holds a file with the given content for as long as the object lives; the destructor removes it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr-sys-XXXXXX").string();
    // mkstemp replaces the X characters in tmpl itself, so the path is stored only after the call.
    int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PrivilegesTest, CapabilityMaskOfNonRootProcess) {
  const std::string head =
      "Name:\tzi\nUmask:\t0022\nCapInh:\t0000000000000000\nCapPrm:\t0000000000002000\n";
  struct Case {
    std::string name;
    std::string status;
    bool root, raw;
  };
  // In "others but not net_raw" the last byte but one is 0xdf, which has only bit 5 clear. "20" is
  // a single byte and has no second one to test, while "2000" is just long enough.
  const Case cases[] = {
      {"net_raw", head + "CapEff:\t0000000000002000\nCapBnd:\t000001ffffffffff\n", false, true},
      {"none", head + "CapEff:\t0000000000000000\n", false, false},
      {"all", head + "CapEff:\t000001ffffffffff\n", false, true},
      {"others but not net_raw", head + "CapEff:\t000001ffffffdfff\n", false, false},
      {"upper-case hex", head + "CapEff:\t000000000000200A\n", false, true},
      {"odd digits skipped, none follows", head + "CapEff:\t000000000002000\n", false, false},
      {"odd digits skipped, next line counts",
       head + "CapEff:\t000000000002000\nCapEff:\t0000000000002000\n", false, true},
      {"one byte", head + "CapEff:\t20\n", false, false},
      {"two bytes", head + "CapEff:\t2000\n", false, true},
      {"last line without newline", head + "CapEff:\t0000000000002000", false, false},
      {"no CapEff line", head, false, false},
      {"label only", "CapEff:\n", false, false},
  };
  for (const Case& c : cases) {
    TempFile f(c.status);
    // User id 1000 is never root, so this is false in each case, whatever the mask says.
    EXPECT_EQ(detail::HasPrivileges(Privilege::kRoot, 1000, f.path()), c.root) << c.name;
    EXPECT_EQ(detail::HasPrivileges(Privilege::kRawCapture, 1000, f.path()), c.raw) << c.name;
    EXPECT_TRUE(detail::HasPrivileges(Privilege::kNone, 1000, f.path())) << c.name;
  }
  // An unreadable status file denies the privilege.
  EXPECT_FALSE(detail::HasPrivileges(Privilege::kRawCapture, 1000, "/nonexistent/status"));
}

TEST(PrivilegesTest, RootIsPrivilegedForEveryValue) {
  for (Privilege p : {Privilege::kNone, Privilege::kRoot, Privilege::kRawCapture}) {
    // The path doesn't exist, which shows that user id 0 is accepted without the status file.
    EXPECT_TRUE(detail::HasPrivileges(p, 0, "/nonexistent/status"));
  }
  // The live check can expect a fixed answer only when the tests run as root.
  if (geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(Privilege::kRoot));
    EXPECT_TRUE(CurrentProcessHasPrivileges(Privilege::kRawCapture));
  }
}

TEST(OsReleaseTest, FirstLineOnly) {
  TempFile f("5.4.0-42-generic\nmore\n");
  auto r = detail::ReadOsRelease(f.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "5.4.0-42-generic");
  auto missing = detail::ReadOsRelease("/nonexistent/osrelease");
  EXPECT_FALSE(missing);
  // The release differs between hosts, so only its form is checked: not empty and without a
  // newline.
  auto live = GetOsRelease();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->empty());
  EXPECT_EQ(live->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zr::sys
