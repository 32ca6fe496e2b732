/*
 * Exercises the rotating file writer in a fresh temporary directory per test, with a fake clock
 * that makes backup names predictable. A test opens a writer, makes small writes while moving the
 * clock or the files, and then compares file names and contents with what rotation should leave.
 * Small size limits force rotations after a few bytes. Capturing standard streams is tried in a
 * forked child, and the last test goes through the logger itself.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "log/log.h"

namespace zr::log::logfile {
namespace {

using namespace std::chrono_literals;

// 2021-03-02 14:05:00 UTC.
constexpr std::chrono::seconds k1405(1614693900);

class LogfileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/logfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.log";
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // A set makes the comparison independent of the order in which readdir returns names.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
  }
  // A missing file reads as an empty string, so absence has to be checked through Files.
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The content "old" differs from what the tests write, so a preserved file can be told from a
  // new backup.
  void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "old"; }
  std::unique_ptr<Writer> Open(Options o) {
    auto w = New(path_, o, clock_);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    return w ? std::move(*w) : nullptr;
  }

  std::string dir_, path_;
  // Starts at 14:05:30, so advancing by one minute lands in 14:06. The writers keep a reference to
  // this clock.
  rt::FakeClock clock_{rt::Clock::time_point(k1405 + 30s)};
};

TEST_F(LogfileTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  auto w = Open({.MaxSize = 100});
  ASSERT_TRUE(w->Write(std::string(60, 'a')).has_value());
  ASSERT_TRUE(w->Write(std::string(40, 'b')).has_value());  // exactly 100: appended
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log"}));
  ASSERT_TRUE(w->Write("c").has_value());  // 101: rotate first
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.20210302.1405"}));
  EXPECT_EQ(Read("app.log.20210302.1405"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Read("app.log"), "c");

  // A write longer than the limit rotates, then goes whole into the new file...
  auto r = w->Write(std::string(250, 'd'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 250u);
  EXPECT_EQ(Read("app.log.20210302.1405.1"), "c");
  EXPECT_EQ(Read("app.log"), std::string(250, 'd'));
  EXPECT_EQ(Files().size(), 3u);

  // An empty file is never rotated into a backup of its own (which could push out a real one).
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // With the path gone, CheckFile opens a new file without a size test, so 101 bytes go in despite
  // the limit of 100 and the two backups stay as they were.
  ASSERT_TRUE(w->Write(std::string(101, 'e')).has_value());
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(Read("app.log"), std::string(101, 'e'));
}

TEST_F(LogfileTest, SameMinuteRotationsCountUpThenANewMinuteStartsOver) {
  auto w = Open({.MaxSize = 1});
  // With a limit of 1, each write after the first rotates: "b" moves "a" to 1405, "c" moves "b" to
  // 1405.1 and "d" moves "c" to 1405.2.
  for (char c : std::string("abcd")) ASSERT_TRUE(w->Write(std::string(1, c)).has_value());
  clock_.Advance(1min);
  ASSERT_TRUE(w->Write("e").has_value());
  EXPECT_EQ(Files(),
            (std::set<std::string>{"app.log", "app.log.20210302.1405", "app.log.20210302.1405.1",
                                   "app.log.20210302.1405.2", "app.log.20210302.1406"}));
  EXPECT_EQ(Read("app.log.20210302.1405"), "a");
  EXPECT_EQ(Read("app.log.20210302.1405.2"), "c");
  // The stamp is the minute of rotation, not of writing: "d" was written at 14:05 but moved out at
  // 14:06.
  EXPECT_EQ(Read("app.log.20210302.1406"), "d");
}

TEST_F(LogfileTest, ARestartContinuesTheNewestBackupsIndex) {
  struct Case {
    std::vector<std::string> existing;
    std::string want;  // the backup the first rotation makes
  } cases[] = {
      {{"app.log.20210302.1405.3", "app.log.20210302.1405"}, "app.log.20210302.1405.4"},
      {{"app.log.20210302.1404.7"}, "app.log.20210302.1405"},
      {{}, "app.log.20210302.1405"},
      // Names that do not read as backups do not count.
      {{"app.log.20210302.1405", "app.log.20210302.1405.x"}, "app.log.20210302.1405.1"},
      // After the clock was set back, an existing backup is never overwritten.
      {{"app.log.20210302.1406", "app.log.20210302.1405"}, "app.log.20210302.1405.1"},
  };
  // Each case needs a new writer, because a writer looks at the disk for the newest index just
  // once. In the last case the newest stamp is 1406, so 1405 starts at index 0, is found taken and
  // moves on to 1.
  for (const auto& c : cases) {
    (void)system(("rm -f " + dir_ + "/*").c_str());
    for (const auto& e : c.existing) Touch(e);
    auto w = Open({.MaxSize = 1});
    ASSERT_TRUE(w->Write("a").has_value());
    // "a" went into an empty file; this second write causes the rotation under test.
    ASSERT_TRUE(w->Write("b").has_value());
    EXPECT_EQ(Read(c.want), "a") << c.want;
  }
}

TEST_F(LogfileTest, KeepsAtMostMaxBackupsAndIgnoresOtherNames) {
  // Each name fails in its own way: a non-digit index, too short a suffix, a seven-digit date,
  // text after the index, and another base name.
  const std::vector<std::string> others = {"app.log.20210302.1405.gz", "app.log.old",
                                           "app.log.2021030.1405", "app.log.20210302.1405.1.bak",
                                           "other.log.20200101.0000"};
  for (const auto& o : others) Touch(o);
  Touch("app.log.20200101.0000");  // an old backup of an earlier run: counted and deleted
  auto w = Open({.MaxSize = 1, .MaxBackups = 3});
  // Six writes make five rotations, stamped 1406 to 1410. The rotation at 1408 finds three
  // backups, keeps two and deletes the one from 2020; the next two delete 1406 and 1407.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(w->Write(std::to_string(i)).has_value());
    clock_.Advance(1min);
  }
  std::set<std::string> want(others.begin(), others.end());
  want.insert(
      {"app.log", "app.log.20210302.1408", "app.log.20210302.1409", "app.log.20210302.1410"});
  EXPECT_EQ(Files(), want);
  EXPECT_EQ(Read("app.log.20210302.1410"), "4");
  EXPECT_EQ(Read("app.log"), "5");
}

TEST_F(LogfileTest, ZeroMaxBackupsDeletesNothing) {
  auto w = Open({.MaxSize = 1, .MaxBackups = 0});
  for (int i = 0; i < 7; i++) ASSERT_TRUE(w->Write(std::to_string(i)).has_value());
  // Six backups, all from the same minute, plus the current file.
  EXPECT_EQ(Files().size(), 7u);
}

TEST_F(LogfileTest, FollowsTheFileWhenMovedOrDeletedOutside) {
  auto w = Open({.MaxSize = 1000});
  ASSERT_TRUE(w->Write("one\n").has_value());
  ASSERT_EQ(rename(path_.c_str(), (dir_ + "/moved").c_str()), 0);
  // The descriptor still points at the moved file; the failed stat on the path makes the writer
  // create a new one.
  ASSERT_TRUE(w->Write("two\n").has_value());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("three\n").has_value());
  std::ofstream(path_ + ".new") << "replacement\n";
  // Here the path exists again but with another inode, which is the case a mere existence check
  // would miss. "three" disappears with the file this rename replaces.
  ASSERT_EQ(rename((path_ + ".new").c_str(), path_.c_str()), 0);
  ASSERT_TRUE(w->Write("four\n").has_value());
  EXPECT_EQ(Read("moved"), "one\n");
  // The replacement's own line survives because the file is opened for appending, not truncated.
  EXPECT_EQ(Read("app.log"), "replacement\nfour\n");
}

TEST_F(LogfileTest, CreatesWithMode0640AndNeverThroughALink) {
  auto w = Open({});
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The process umask also applies, so this expects one that leaves the 0640 bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(w->Close().has_value());
  // The first Close reset the descriptor, so the second has nothing to close and reports it.
  auto again = w->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "invalid argument");

  std::string link = dir_ + "/link.log";
  // The link's target does not exist. Following the link with O_CREAT would create it, which the
  // access check below rules out.
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), link.c_str()), 0);
  auto bad = New(link, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "open " + link + ": too many levels of symbolic links");
  EXPECT_NE(access((dir_ + "/target").c_str(), F_OK), 0);
  // Missing parent directories are reported, not created.
  auto missing = New(dir_ + "/no/such/dir.log", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/no/such/dir.log: no such file or directory");
}

// In a child process: standard error and output land in the file and follow it to the new file
// after a rotation, and a child process started later inherits them.
TEST_F(LogfileTest, CapturedStandardStreamsFollowTheFile) {
  // Capturing replaces descriptors 1 and 2, which would take away the test runner's own output,
  // hence the separate process.
  pid_t pid = fork();
  if (pid == 0) {
    auto w = New(path_, {.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true}, clock_);
    // Each step has its own exit status, so the parent can tell which one failed. _exit leaves
    // without running the test framework's cleanup a second time.
    if (!w) _exit(3);
    (void)!write(STDERR_FILENO, "err1\n", 5);
    (void)!write(STDOUT_FILENO, "out1\n", 5);
    // The two direct writes put 10 bytes in the file without passing through Write. Since the size
    // is read from the file, 10 + 18 exceeds 20 and this line rotates first.
    if (!(*w)->Write("line that rotates\n")) _exit(4);
    (void)!write(STDERR_FILENO, "err2\n", 5);
    // The shell's output arrives in the new file because descriptor 1, made by dup2, stays open
    // across exec.
    if (system("echo child") != 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read("app.log.20210302.1405"), "err1\nout1\n");
  EXPECT_EQ(Read("app.log"), "line that rotates\nerr2\nchild\n");
}

TEST_F(LogfileTest, LoggerWritesThroughTheFile) {
  // The directory does not exist, so the switch fails and the logger keeps its destination.
  auto bad = UseLogfile(dir_ + "/missing/x.log", {});
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(UseLogfile(path_, {.MaxSize = 1000000, .MaxBackups = 5}).has_value());
  log::Printf("to the file %d", 1);
  // Searches for the tail of the line, as the decoration before it holds a varying pid.
  EXPECT_NE(Read("app.log").find("] to the file 1\n"), std::string::npos) << Read("app.log");
}

}  // namespace
}  // namespace zr::log::logfile
