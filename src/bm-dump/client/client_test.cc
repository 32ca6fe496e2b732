#include "bm-dump/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zr::bm_dump::client {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zr-helper-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

// Mode and owner of the helper file: what the non-strict and strict checks accept.
TEST(HelperTrustTest, ModeAndOwner) {
  constexpr uid_t kAgent = 1000;
  struct Case {
    mode_t mode;
    uid_t owner;
    bool strict;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0750, 0, false, ""},
      {0700, 0, false, ""},
      {0754, kAgent, false, ""},
      {0500, 0, true, ""},
      {04750, 0, false, ""},  // set-id and sticky bits are not looked at
      {0755, 0, false,
       "File permissions for \"/h\" are \"rwxr-xr-x\" and that's more permissive than "
       "\"rwxr-xr--\""},
      {0770, 0, false,
       "File permissions for \"/h\" are \"rwxrwx---\" and that's more permissive than "
       "\"rwxr-xr--\""},
      {0752, 0, false,
       "File permissions for \"/h\" are \"rwxr-x-w-\" and that's more permissive than "
       "\"rwxr-xr--\""},
      {0700, 0, true, "File permissions for \"/h\" are \"rwx------\" and expected \"r-x------\""},
      {0750, 1001, false, "File \"/h\" is owned by uid 1001 and expected root or uid 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(detail::PermissionText(c.mode) + " uid " + std::to_string(c.owner));
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    st.st_uid = c.owner;
    auto got = detail::CheckStat("/h", st, kAgent, c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// On real files: a missing file, a too permissive one, and a file swapped in under the checked
// name after the check, which the descriptor the agent runs never sees.
TEST(HelperTrustTest, RealFilesAndSwap) {
  TempDir dir;
  const fs::path helper = dir / "helper";
  auto check = CheckExePermissions((dir / "missing").string(), false);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Text(), "Could not stat() file \"" + (dir / "missing").string() +
                                      "\": No such file or directory");

  std::ofstream(helper) << "checked";
  fs::permissions(helper, fs::perms(0755));
  EXPECT_FALSE(CheckExePermissions(helper.string(), false).has_value());
  EXPECT_FALSE(OpenTrustedExe(helper.string()).has_value());
  fs::permissions(helper, fs::perms(0750));
  ASSERT_TRUE(CheckExePermissions(helper.string(), false).has_value());
  EXPECT_FALSE(OpenTrustedExe(dir / "").has_value()) << "a directory is not run";
  // A pipe with the helper's name and mode is refused at once, not waited on.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0750), 0);
  auto piped = OpenTrustedExe(fifo.string());
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().Text(), "File \"" + fifo.string() + "\" is not a regular file");

  auto fd = OpenTrustedExe(helper.string());
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  const fs::path other = dir / "other";
  std::ofstream(other) << "swapped";
  fs::permissions(other, fs::perms(0777));
  fs::rename(other, helper);
  char buf[16] = {};
  ASSERT_EQ(::pread(*fd, buf, sizeof(buf) - 1, 0), 7);
  EXPECT_STREQ(buf, "checked");
  ::close(*fd);
}

}  // namespace
}  // namespace zr::bm_dump::client
