#include "rt/testing/tempdir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "rt/testing/subprocess.h"

namespace zr::rt::testing {
namespace {

namespace fs = std::filesystem;

// Leaves a unix socket file at `path` (the kind of file the link tests leave behind).
void BindSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
}

// Made under $TMPDIR, private, and removed with all it holds; what a link inside points at is
// not followed.
TEST(ScopedTempDirTest, MadeUnderTmpdirAndRemovedWithItsContents) {
  ScopedTempDir outer("outer-");
  const fs::path kept = outer / "kept";
  std::ofstream(kept) << "outside";
  fs::create_directory(outer / "kept-dir");
  std::ofstream(outer / "kept-dir" / "f") << "outside";

  fs::path made;
  {
    ScopedEnv tmpdir("TMPDIR", outer.str().c_str());
    ScopedTempDir dir("inner-");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), outer.path());
    EXPECT_EQ(made.filename().string().rfind("inner-", 0), 0u) << made;
    EXPECT_EQ(made.filename().string().size(), std::string("inner-XXXXXX").size()) << made;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    BindSocket(dir / "a" / "ipc");
    fs::create_symlink(kept, dir / "link");
    fs::create_directory_symlink(outer / "kept-dir", dir / "a" / "dirlink");
    ASSERT_TRUE(fs::is_socket(dir / "a" / "ipc"));

    // A second one with the same prefix is a different directory.
    ScopedTempDir other("inner-");
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(ReadFile(kept.string()), "outside");
  EXPECT_EQ(ReadFile((outer / "kept-dir" / "f").string()), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outer.path()), fs::directory_iterator()), 2);
}

// A moved directory is removed once, by its last owner; assigning over one removes the old one.
TEST(ScopedTempDirTest, MovesHandOverTheDirectory) {
  ScopedTempDir base("moves-");
  fs::path first, second;
  {
    std::optional<ScopedTempDir> a(std::in_place, "a-", base.path());
    first = a->path();
    ScopedTempDir b(std::move(*a));
    a.reset();
    EXPECT_TRUE(fs::is_directory(first)) << "removed by the moved-from object";
    EXPECT_EQ(b.path(), first);

    ScopedTempDir c("c-", base.path());
    second = c.path();
    b = std::move(c);
    EXPECT_FALSE(fs::exists(first)) << "the directory assigned over stays";
    EXPECT_TRUE(fs::is_directory(second));
  }
  EXPECT_FALSE(fs::exists(second));
}

TEST(ScopedTempDirTest, UnmakeableDirectoryThrows) {
  ScopedTempDir base("nobase-");
  EXPECT_THROW(ScopedTempDir("x-", base / "missing"), std::runtime_error);
  std::ofstream(base / "file") << "x";
  EXPECT_THROW(ScopedTempDir("x-", base / "file"), std::runtime_error);
}

}  // namespace
}  // namespace zr::rt::testing
