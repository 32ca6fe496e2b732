#include "sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "log/log.h"

extern char** environ;

namespace zr::sys::locking {
namespace {

class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/locking_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + root_).c_str()); }

  // Runs `fn` in a child process that reports one byte on a pipe and then waits until the
  // parent closes its end; returns the child's pid and the parent's write end.
  template <class F>
  std::pair<pid_t, int> Holder(F fn) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      char c = fn() ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    return {pid, release[1]};
  }
  static void End(std::pair<pid_t, int> h) {
    close(h.second);
    int status = 0;
    waitpid(h.first, &status, 0);
  }

  std::string root_;
};

TEST_F(LockTest, CreatesDirectoriesAndALockFile) {
  std::string dir = root_ + "/a/b/c";
  ASSERT_TRUE(LockProcess(dir, "agent_7").has_value());
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir + "/agent_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  // The same name again from this process: a second open file is refused too.
  auto again = LockProcess(dir, "agent_7");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "resource temporarily unavailable");
  EXPECT_TRUE(again.error().Is(ErrorKind::kBusy));
}

TEST_F(LockTest, AnotherProcessIsExcludedUntilItEnds) {
  std::string dir = root_ + "/lock";
  auto holder = Holder([&] { return LockProcess(dir, "agent_1").has_value(); });
  auto held = LockProcess(dir, "agent_1");
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrorKind::kBusy));
  // Another host identifier is another lock.
  EXPECT_TRUE(LockProcess(dir, "agent_2").has_value());
  End(holder);
  // The file left behind does not block a new start.
  EXPECT_TRUE(LockProcess(dir, "agent_1").has_value());
}

TEST_F(LockTest, ChildProcessesDoNotKeepTheLock) {
  std::string dir = root_ + "/lock";
  int pids[2];
  ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
  auto holder = Holder([&] {
    if (!LockProcess(dir, "agent_1").has_value()) return false;
    pid_t sleeper = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    if (posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      return false;
    }
    return write(pids[1], &sleeper, sizeof sleeper) == sizeof sleeper;
  });
  close(pids[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(read(pids[0], &sleeper, sizeof sleeper), ssize_t(sizeof sleeper));
  close(pids[0]);
  // posix_spawn may return before the child's exec has closed the descriptors it inherited
  // (seen in the sanitizer build), the lock's among them. The new name shows the exec is done.
  for (int i = 0; i < 10000; i++) {
    std::ifstream comm("/proc/" + std::to_string(sleeper) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "sleep") break;
    usleep(1000);
  }
  // The holder ends while the child it started runs on.
  End(holder);
  EXPECT_EQ(kill(sleeper, 0), 0);
  EXPECT_TRUE(LockProcess(dir, "agent_1").has_value());
  kill(sleeper, SIGKILL);
}

TEST_F(LockTest, RefusesASymbolicLinkAtTheLockPath) {
  std::string dir = root_ + "/lock";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/agent_1").c_str()), 0);
  auto r = LockProcess(dir, "agent_1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + dir + "/agent_1: too many levels of symbolic links");
  EXPECT_FALSE(r.error().Is(ErrorKind::kBusy)) << "not another instance";
  struct stat st;
  EXPECT_NE(stat(elsewhere.c_str(), &st), 0) << "created through the link";
}

TEST_F(LockTest, DirectoryThatCannotBeMadeIsFatal) {
  std::ofstream(root_ + "/file") << "x";
  EXPECT_EXIT((void)LockProcess(root_ + "/file/sub", "agent_1"), testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" + root_ +
                  "/file/sub\\): mkdir " + root_ + "/file: not a directory");
}

}  // namespace
}  // namespace zr::sys::locking
