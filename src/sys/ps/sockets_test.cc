/*
 * Tests the address decoder, the socket table reader and the join of listening rows with
 * descriptors, without touching the real /proc. FakeProc builds a temporary tree holding the files
 * and symlinks that the tested functions open, and kHeader and Row produce table text in the
 * layout they expect. A log sink that keeps its lines in memory lets the warnings be compared as
 * text.
 */
#include "sys/ps/sockets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"

namespace zr::sys::ps {
namespace {

namespace fs = std::filesystem;

class Lines : public log::Sink {
 public:
  // The view is copied into a string, so the stored line does not depend on the logger's buffer
  // after the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A fake /proc with one process.
class FakeProc {
 public:
  FakeProc() {
    std::string tmpl = (fs::temp_directory_path() / "zr-proc-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a local
    // string.
    root_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes symlinks without following them, so a link to /dev/null only loses the
  // link.
  ~FakeProc() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Link(const std::string& rel, const std::string& target) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The target need not exist: "socket:[888]" is a dangling link, and the tested code reads only
    // its text.
    fs::create_symlink(target, p);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// The queue pair and the timer pair are each a single blank-separated field, which puts the state
// at index 3 and the inode at index 9, although the header names more columns before "inode".
std::string Row(int sl, const std::string& local, const std::string& state,
                const std::string& inode) {
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000   999        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// An empty expected text means the input must be rejected: a port above 16 bits, a three-byte
// address, a non-hex digit, or a missing or extra part.
TEST(ParseAddrFromProcTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"0100007F:18EB", "127.0.0.1:6379"},
      {"00000000000000000000000001000000:18EB", "[::1]:6379"},
      {"0000000000000000FFFF00000100007F:18EB", "127.0.0.1:6379"},
      {"00000000:0000", "0.0.0.0:0"},
      {"0100007F:018EB", "127.0.0.1:6379"},
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"0100007F:1FFFF", ""},
      {"00007F:18EB", ""},
      {"0100007G:18EB", ""},
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:18EB:1", ""},
      {"0100007F:XY", ""},
  };
  for (const auto& [in, want] : cases) {
    auto ep = ParseAddrFromProc(in);
    EXPECT_EQ(ep ? ep->String() : "", want) << in;
  }
}

TEST(GetSocketsDataTest, RowsAndWarnings) {
  auto sink = std::make_shared<Lines>();
  log::UseSink(sink);
  log::baseLogger().SetDateTime(false);
  FakeProc proc;
  // Counted after the header, the short line is 2, the blank one 3, "0 0" is 4 and "x y" is 5.
  // Only 2 and 5 may warn, and the rows after them must still be read.
  proc.Write("tcp", std::string(kHeader) + Row(0, "0100007F:18EB", "0A", "111") +
                        "   1: short line here\n" + "\n" + "0 0\n" + "x y\n" +
                        Row(2, "00000000:1F90", "01", "222") +
                        Row(3, "0100007F:0050", "0A", "333"));
  auto rows = GetSocketsData(proc.root() + "/tcp");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][kLocalAddressField], "0100007F:18EB");
  EXPECT_EQ(rows[1][kInodeField], "222");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find(
                "Error parsing " + proc.root() +
                "/tcp line 2 [\"1: short line here\"]->[1: short line here] with header "),
            std::string::npos)
      << sink->lines[0];
  EXPECT_NE(sink->lines[0].find(": <nil>\n"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[1].find(" line 5 [\"x y\"]"), std::string::npos) << sink->lines[1];
  EXPECT_TRUE(GetSocketsData(proc.root() + "/missing").empty());
}

TEST(GetSocketsDataTest, LastLineWithoutNewlineIsNotUsed) {
  FakeProc proc;
  std::string last = Row(1, "0100007F:0050", "0A", "333");
  // Drops the newline that Row adds, so the otherwise valid last row has to be ignored.
  last.pop_back();
  proc.Write("tcp", std::string(kHeader) + Row(0, "0100007F:18EB", "0A", "111") + last);
  EXPECT_EQ(GetSocketsData(proc.root() + "/tcp").size(), 1u);
}

TEST(GetListenSocketsTest, OnlyListeningSocketsOfTheProcessInDescriptorOrder) {
  FakeProc proc;
  proc.Write("42/net/tcp", std::string(kHeader) + Row(0, "0100007F:18EB", "0A", "12345") +
                               Row(1, "0100007F:18EC", "0A", "999") +  // not the process's
                               Row(2, "0100007F:D431", "01", "555") +  // established
                               Row(3, "0100007F:18ED", "0A", "777"));
  proc.Write("42/net/tcp6",
             std::string(kHeader) + Row(0, "00000000000000000000000001000000:18EB", "0A", "888"));
  // Only descriptors 3 and 4 qualify. Inode 555 is not in the listen state, 777 is listening but
  // linked as a pipe, and "12345x" is not a number.
  proc.Link("42/fd/0", "/dev/null");
  proc.Link("42/fd/3", "socket:[888]");
  proc.Link("42/fd/4", "socket:[12345]");
  proc.Link("42/fd/5", "socket:[555]");
  proc.Link("42/fd/6", "pipe:[777]");
  proc.Link("42/fd/7", "socket:[12345x]");
  auto rows = GetListenSockets(proc.root(), 42);
  ASSERT_EQ(rows.size(), 2u);
  // The tcp6 row comes first although tcp is loaded before it, because descriptor 3 precedes
  // descriptor 4.
  EXPECT_EQ(ParseAddrFromProc(rows[0][kLocalAddressField])->String(), "[::1]:6379");
  EXPECT_EQ(ParseAddrFromProc(rows[1][kLocalAddressField])->String(), "127.0.0.1:6379");
  EXPECT_TRUE(GetListenSockets(proc.root(), 43).empty());
}

}  // namespace
}  // namespace zr::sys::ps
