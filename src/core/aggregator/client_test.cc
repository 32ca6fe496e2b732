/*
 * Exercises the clients over real loopback and unix sockets, with the test process playing the
 * aggregator. UnixListener and ReadSome form the receiving side, and TempDir gives the socket file
 * a private place. Waits go through poll with a timeout, so data that never arrives fails a check
 * instead of hanging the run. The unix test walks one client through its states in order, and each
 * step relies on the state the previous one left.
 */
#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "rt/panic.h"

namespace zr::core::aggregator {
namespace {

// A unix stream listener in a temporary directory.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed last byte still ends the
    // string.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // Non-fatal checks, because gtest's fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~UnixListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next connection, or -1 when none comes within the timeout.
  int Accept(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string path_;
  int fd_;
};

// Returns what has arrived once want bytes are there, or less after a two-second silence, a closed
// peer or a read error, so the caller's comparison shows what is missing.
std::string ReadSome(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/aggclient.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(NewClientTest, ChoosesByNetworkAndAddress) {
  struct Case {
    std::string network, address;
    bool packet;
    std::string addr;
  };
  // No aggregator has to run for these rows: a UDP socket needs no peer to be opened, and the unix
  // client does not connect until it writes. The last two rows show that the dummy address
  // outranks the network, even an unsupported one.
  const Case cases[] = {
      {"auto", "/run/agg.sock", false, "/run/agg.sock"},
      {"unix", "/run/agg.sock", false, "/run/agg.sock"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp6", "[::1]:8034", true, "[::1]:8034"},
      {"unix", "VER_orav_ovari", true, "dummy"},
      {"tcp", "VER_orav_ovari", true, "dummy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    // Filled beforehand so that the empty buffer checked below proves that NewClient cleared it.
    TestBuffer() = "left over";
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*client)->Addr(), c.addr);
    if (c.addr == "dummy") {
      EXPECT_EQ(TestBuffer(), "");
    }
    EXPECT_TRUE((*client)->Close());
  }
}

TEST(NewClientTest, UnsupportedNetworkPanics) {
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.Value(), "unsupported network type: tcp");
  }
}

TEST(NewClientTest, BadUdpAddressesFail) {
  // Three ways to fail: no port, a host under the reserved name .invalid, and an IPv6 literal
  // without brackets.
  for (const char* a : {"127.0.0.1", "no-such-host.invalid:8034", "::1:8034"}) {
    EXPECT_FALSE(NewClient("auto", a)) << a;
  }
}

TEST(UdpClientTest, SendsOneDatagramPerWrite) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one, and getsockname reads it back for the
  // client's address.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto client = NewClient("auto", addr);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Addr(), addr);
  // The empty message must arrive as a datagram of its own. Since recv returns 0 for it, the poll
  // below is what tells it from nothing having come. The last message shows that line ends do not
  // split a write.
  for (std::string msg : {"m 3 c", "", "x 1 g\ny 2 g\n"}) {
    auto n = (*client)->Write(msg);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, msg.size());
    char buf[600];
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ssize_t got = ::recv(rx, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), msg);
  }
  EXPECT_TRUE((*client)->Close());
  ::close(rx);
}

TEST(UnixClientTest, ConnectsLazilyAndRedialsAfterFailure) {
  TempDir dir;
  const std::string path = dir.Path("agg.sock");
  auto client = UnixClient(path);

  // No listener yet: every write fails the same way.
  for (int i = 0; i < 2; i++) {
    auto r = client->Write("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "UnixClient.Write: cannot connect");
  }

  // Created after the failed writes, to show that the same client recovers once something listens.
  // It is declared after dir, so it is destroyed first and unlinks its socket before the directory
  // is removed.
  UnixListener listener(path);
  // An empty write only connects.
  auto r = client->Write("");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0u);
  int conn = listener.Accept();
  ASSERT_GE(conn, 0);
  r = client->Write("hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(ReadSome(conn, 5), "hello");
  // One accepted connection served both the empty write and "hello", so no second one may be
  // waiting.
  EXPECT_EQ(listener.Accept(100), -1) << "the connection was kept";

  // The aggregator goes away: a write fails (maybe only the second, once the reset arrives),
  // and the next write dials a new connection.
  ::close(conn);
  bool failed = false;
  // Stops at the first failure. That write has already closed its descriptor, which is why "again"
  // dials without a Reset.
  for (int i = 0; i < 20 && !failed; i++) failed = !client->Write(std::string(4096, 'x'));
  EXPECT_TRUE(failed);
  r = client->Write("again");
  ASSERT_TRUE(r) << r.error().Text();
  int conn2 = listener.Accept();
  ASSERT_GE(conn2, 0);
  EXPECT_EQ(ReadSome(conn2, 5), "again");

  // Reset drops the connection; the next write connects once more.
  client->Reset();
  ASSERT_TRUE(client->Write("third"));
  int conn3 = listener.Accept();
  ASSERT_GE(conn3, 0);
  EXPECT_EQ(ReadSome(conn3, 5), "third");

  EXPECT_TRUE(client->Close());
  EXPECT_EQ(client->Addr(), "<nil>");
  // Close forgot the path, so this write reports a closed client instead of dialing the listener
  // that is still there.
  r = client->Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "UnixClient.Write: closed");
  ::close(conn2);
  ::close(conn3);
}

TEST(DummyClientTest, AppendsLinesToTheTestBuffer) {
  auto client = NewClient("unix", kDummyAddress);
  ASSERT_TRUE(client);
  // The counts are those of the input: the line end added after "a b 1 c" is not included, and the
  // empty write adds nothing.
  EXPECT_EQ(*(*client)->Write("a b 1 c"), 7u);
  EXPECT_EQ(*(*client)->Write("x\n"), 2u);
  EXPECT_EQ(*(*client)->Write(""), 0u);
  EXPECT_EQ(TestBuffer(), "a b 1 c\nx\n");
}

}  // namespace
}  // namespace zr::core::aggregator
