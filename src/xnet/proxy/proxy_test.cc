/*
 * Runs the SOCKS5 and per-host dialers over real loopback sockets against a scripted server on its
 * own thread, comparing the exact bytes sent and the exact error texts. Tests that reach the
 * scripted server dial it, close the connection and then collect what it read; that order matters
 * because the server keeps reading until the client closes. Environment tests set variables for a
 * scope and restore them afterwards. Choice of dialer is checked by pointer identity or by casting
 * to the concrete type, so those tests need no network or name lookup.
 */
#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace zr::xnet::proxy {
namespace {

using ::testing::HasSubstr;

// Builds a byte string one value at a time so that zero bytes survive; a plain string literal
// converted to std::string would stop at the first zero.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A SOCKS5 server that follows a script: for each step it reads exactly `read` bytes and answers
// `reply`; afterwards it echoes whatever arrives until the client closes. Everything it read is
// kept for the test to compare.
class ScriptedSocks {
 public:
  struct Step {
    // Must match what the client sends for this step. A larger count leaves both sides waiting for
    // each other, and a smaller one passes the remainder on to the next step.
    size_t read;
    // An empty reply sends nothing, which together with hang_up gives the client an end of stream
    // where it expected an answer.
    std::string reply;
  };

  // With `hang_up`, the server stops answering after the script (closes its sending side).
  explicit ScriptedSocks(std::vector<Step> steps, bool hang_up = false)
      : steps_(std::move(steps)), hang_up_(hang_up) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname below reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the address can be used, so a client may connect before the thread
    // reaches accept; the connection waits in the backlog.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last because Run reads the descriptor and the script as soon as it begins.
    thread_ = std::thread([this] { Run(); });
  }
  // Joins before closing, so the listening descriptor is not closed while Run may still be using
  // it. Tests declare the server before the connection, so on an early return the connection is
  // destroyed first, which lets the join finish.
  ~ScriptedSocks() {
    Finish();
    ::close(fd_);
  }

  const std::string& addr() const { return addr_; }
  // Waits for the client to close, then gives every byte the server read.
  std::string Finish() {
    // The joinable check lets the destructor call this again after a test already has.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Serves a single connection. An accept failure, or a client that closes in the middle of a
  // step, ends the thread early, and received_ keeps whatever had arrived by then.
  void Run() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    for (const auto& step : steps_) {
      size_t got = 0;
      while (got < step.read) {
        // Capped at what the step still lacks, so bytes the client sends early stay queued for the
        // next step or for the echo loop.
        ssize_t n = ::recv(c, buf, std::min(sizeof buf, step.read - got), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        received_.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
      if (!step.reply.empty()) ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    // Closes the sending side alone: the client's next read sees end of stream, while the loop
    // below still records what the client sends and notices when it closes.
    if (hang_up_) ::shutdown(c, SHUT_WR);
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::vector<Step> steps_;
  bool hang_up_;
  int fd_ = -1;
  std::string addr_;
  // Written by the server thread and read after the join, so it needs no lock.
  std::string received_;
  std::thread thread_;
};

// Version 5, one method offered, method 0 (no authentication).
const std::string kNoAuthGreeting = B({5, 1, 0});
// Version 5, two methods offered: 0 (no authentication) and 2 (user name and password).
const std::string kAuthGreeting = B({5, 2, 0, 2});
// Success with an IPv4 bound address and port 0x1f90, which is 8080. The dialer has to read all
// ten bytes, though these tests do not look at the address.
const std::string kOkReplyV4 = B({5, 0, 0, 1, 10, 0, 0, 9, 0x1f, 0x90});

TEST(Socks5, ConnectRequestBytesByTargetForm) {
  struct Case {
    const char* target;
    std::string request;
  };
  // The address type byte follows the target's form: 1 for IPv4, 4 for IPv6, 3 for a name preceded
  // by its length. An IPv4-mapped IPv6 target goes out as plain IPv4. Ports are big-endian, so
  // 6379 is 0x18 0xeb (24 * 256 + 235).
  const Case cases[] = {
      {"127.0.0.1:80", B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
      {"[::ffff:10.0.0.1]:6379", B({5, 1, 0, 1, 10, 0, 0, 1, 0x18, 0xeb})},
      {"[::1]:443", B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"db.example:65535", B({5, 1, 0, 3, 10}) + "db.example" + B({0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ScriptedSocks server({{3, B({5, 0})}, {c.request.size(), kOkReplyV4}});
    Socks5Dialer d(server.addr(), std::nullopt, Direct());
    auto conn = d.Dial("tcp", c.target);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn->Close();
    EXPECT_EQ(server.Finish(), kNoAuthGreeting + c.request);
  }
}

TEST(Socks5, AuthenticatesAndSkipsNamedBoundAddressBeforeTunnelling) {
  // The sub-negotiation has its own version, 1, followed by each credential with a one-byte
  // length: 1 + 1 + 5 + 1 + 2 = 10 bytes here.
  const std::string auth = B({1, 5}) + "agent" + B({2}) + "pw";
  const std::string request = B({5, 1, 0, 3, 7}) + "db.test" + B({0x18, 0xeb});
  // The bound address is a 7-byte name; the tunnel's first bytes follow it directly.
  const std::string reply = B({5, 0, 0, 3, 7}) + "bound.x" + B({0x04, 0x38});
  ScriptedSocks server({{4, B({5, 2})}, {auth.size(), B({1, 0})}, {request.size(), reply}});
  Socks5Dialer d(server.addr(), Auth{"agent", "pw"}, Direct());
  auto conn = d.Dial("tcp", "db.test:6379");
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(::send(conn->fd(), "PING\r\n", 6, 0), 6);
  char echo[6];
  // Waits for all six bytes, since a stream may deliver them in pieces. Had the dialer left part
  // of the bound name or port unread, those bytes would come ahead of the echo and the comparison
  // would fail.
  ASSERT_EQ(::recv(conn->fd(), echo, 6, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(echo, 6), "PING\r\n");
  conn->Close();
  EXPECT_EQ(server.Finish(), kAuthGreeting + auth + request + "PING\r\n");
}

TEST(Socks5, GreetingOffersAuthOnlyForUsableCredentials) {
  struct Case {
    const char* name;
    std::optional<Auth> auth;
    std::string greeting;
  };
  // Each length travels in one byte, so 255 is the longest that fits. An empty user name turns
  // authentication off, while an empty password is still offered.
  const Case cases[] = {
      {"none", std::nullopt, kNoAuthGreeting},
      {"empty user", Auth{"", "pw"}, kNoAuthGreeting},
      {"user of 256 bytes", Auth{std::string(256, 'u'), "pw"}, kNoAuthGreeting},
      {"password of 256 bytes", Auth{"u", std::string(256, 'p')}, kNoAuthGreeting},
      {"user of 255 bytes", Auth{std::string(255, 'u'), ""}, kAuthGreeting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Select "no authentication" whatever was offered.
    ScriptedSocks server({{c.greeting.size(), B({5, 0})}, {10, kOkReplyV4}});
    Socks5Dialer d(server.addr(), c.auth, Direct());
    auto conn = d.Dial("tcp", "127.0.0.1:80");
    ASSERT_TRUE(conn) << conn.error().Text();
    conn->Close();
    // Compares the greeting alone; the connect request that follows is the same in every case.
    EXPECT_EQ(server.Finish().substr(0, c.greeting.size()), c.greeting);
  }
}

TEST(Socks5, FailuresCloseTheProxyConnectionWithTheirText) {
  const std::string request = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  struct Case {
    const char* name;
    std::vector<ScriptedSocks::Step> steps;
    std::optional<Auth> auth;
    std::string network, target;
    std::string want;  // "%a" stands for the proxy address
    std::string sent;  // what the proxy must have seen
  };
  // One byte more than the name's length field can express.
  const std::string long_name(256, 'h');
  // The sent column shows how far the dialer got. Port errors expect no bytes, so the port is
  // checked before the greeting; an overlong name is found after the greeting exchange. Truncated
  // replies stop inside a field: the missing port case supplies one of its two bytes.
  const Case cases[] = {
      {"auth required",
       {{3, B({5, 0xff})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: SOCKS5 proxy at %a requires authentication",
       kNoAuthGreeting},
      {"wrong version",
       {{3, B({4, 0})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: SOCKS5 proxy at %a has unexpected version 4",
       kNoAuthGreeting},
      {"no greeting reply",
       {{3, ""}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: failed to read greeting from SOCKS5 proxy at %a: EOF",
       kNoAuthGreeting},
      {"credentials refused",
       {{4, B({5, 2})}, {5, B({1, 1})}},
       Auth{"u", "p"},
       "tcp",
       "127.0.0.1:80",
       "proxy: SOCKS5 proxy at %a rejected username/password",
       kAuthGreeting + B({1, 1, 'u', 1, 'p'})},
      {"connection refused",
       {{3, B({5, 0})}, {10, B({5, 5, 0, 1})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: SOCKS5 proxy at %a failed to connect: connection refused",
       kNoAuthGreeting + request},
      {"reply code 12",
       {{3, B({5, 0})}, {10, B({5, 12, 0, 1})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: SOCKS5 proxy at %a failed to connect: unknown error",
       kNoAuthGreeting + request},
      {"short connect reply",
       {{3, B({5, 0})}, {10, B({5, 0})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: failed to read connect reply from SOCKS5 proxy at %a: unexpected EOF",
       kNoAuthGreeting + request},
      {"unknown address type",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 9})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: got unknown address type 9 from SOCKS5 proxy at %a",
       kNoAuthGreeting + request},
      {"missing bound port",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 1, 1, 2, 3, 4, 0})}},
       {},
       "tcp",
       "127.0.0.1:80",
       "proxy: failed to read port from SOCKS5 proxy at %a: unexpected EOF",
       kNoAuthGreeting + request},
      {"port 0", {}, {}, "tcp", "127.0.0.1:0", "proxy: port number out of range: 0", ""},
      {"port 65536",
       {},
       {},
       "tcp",
       "127.0.0.1:65536",
       "proxy: port number out of range: 65536",
       ""},
      {"port text",
       {},
       {},
       "tcp",
       "127.0.0.1:http",
       "proxy: failed to parse port number: http",
       ""},
      {"name too long",
       {{3, B({5, 0})}},
       {},
       "tcp",
       long_name + ":80",
       "proxy: destination hostname too long: " + long_name,
       kNoAuthGreeting},
      {"udp",
       {},
       {},
       "udp",
       "127.0.0.1:53",
       "proxy: no support for SOCKS5 proxy connections of type udp",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hanging up turns each truncated script into an end of stream for the dialer instead of an
    // endless wait.
    ScriptedSocks server(c.steps, /*hang_up=*/true);
    Socks5Dialer d(server.addr(), c.auth, Direct());
    auto conn = d.Dial(c.network, c.target);
    ASSERT_FALSE(conn);
    std::string want = c.want;
    // The port is known only once the server has bound, so the table cannot hold the full text.
    if (size_t at = want.find("%a"); at != std::string::npos) want.replace(at, 2, server.addr());
    EXPECT_EQ(conn.error().Text(), want);
    // A proxy that hangs up before its first reply byte ends the input; part way it does not.
    EXPECT_EQ(conn.error().Is(ErrorKind::kEndOfInput),
              std::string_view(c.name) == "no greeting reply");
    // The port cases need no such extra connection, because there the dialer connects to the proxy
    // before it rejects the target.
    if (c.network == "udp") {
      // Refused before the proxy is contacted; let the server's accept end.
      Direct()->Dial("tcp", server.addr())->Close();
    }
    // Finish returns only once the dialer closed its connection to the proxy.
    EXPECT_EQ(server.Finish(), c.sent);
  }
}

TEST(Socks5, FromURLPortsAndSchemes) {
  struct Case {
    const char* url;
    const char* want_addr;   // on success
    const char* want_error;  // or this
  };
  // Port 65536 gets through url::Parse, as asserted below, so the range check of 1 to 65535
  // belongs to FromURL. The IPv6 host keeps its brackets when the default port is appended.
  const Case cases[] = {
      {"socks5://proxy.test", "proxy.test:1080", nullptr},
      {"socks://proxy.test:1081", "proxy.test:1081", nullptr},
      {"socks5://u:p@[::1]", "[::1]:1080", nullptr},
      {"socks5://proxy.test:0", nullptr, "proxy: invalid port in proxy.test:0"},
      {"socks5://proxy.test:65536", nullptr, "proxy: invalid port in proxy.test:65536"},
      {"http://proxy.test:3128", nullptr, "proxy: unknown scheme: http"},
      {"socks5:///path", nullptr, "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = url::Parse(c.url);
    ASSERT_TRUE(u) << u.error().Text();
    auto d = FromURL(&*u, Direct());
    if (c.want_error) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(d) << d.error().Text();
      auto* s = dynamic_cast<Socks5Dialer*>(d->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->addr(), c.want_addr);
    }
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().Text(), "proxy: invalid URL");
}

TEST(Socks5, FromURLCredentialsReachTheProxy) {
  // The ten bytes of the second step already assume the decoded password: "s%3A" becomes the two
  // characters "s:", giving 1 + 1 + 5 + 1 + 2.
  ScriptedSocks server({{4, B({5, 2})}, {10, B({1, 0})}, {10, kOkReplyV4}});
  auto u = url::Parse("socks5://agent:s%3A@" + server.addr());
  ASSERT_TRUE(u);
  auto d = FromURL(&*u, Direct());
  ASSERT_TRUE(d);
  auto conn = (*d)->Dial("tcp", "127.0.0.1:80");
  ASSERT_TRUE(conn) << conn.error().Text();
  conn->Close();
  EXPECT_EQ(server.Finish().substr(4, 10), B({1, 5}) + "agent" + B({2}) + "s:");
}

// Sets an environment variable for the life of the object, or unsets it when value is null, then
// puts back the earlier state. Unset and empty are kept apart. Objects on the same variable may be
// nested, since scopes unwind in reverse order.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Socks5, FromEnvironmentChoosesTheFirstUsableVariable) {
  struct Case {
    const char *socks_server, *all_proxy_upper, *all_proxy_lower;
    const char* want_addr;  // nullptr: the direct dialer
  };
  // SOCKS_SERVER holds a bare host with an optional port, the other two hold URLs. An entry that
  // is empty, has port 0 or uses an unsupported scheme is passed over for the next variable, as in
  // the last row.
  const Case cases[] = {
      {"proxy.test:1081", nullptr, nullptr, "proxy.test:1081"},
      {"proxy.test", nullptr, nullptr, "proxy.test:1080"},
      {nullptr, "socks5://a.test:1", "socks5://b.test:2", "a.test:1"},
      {nullptr, "http://web-proxy.test:3128", "socks5://b.test:2", "b.test:2"},
      {nullptr, "http://web-proxy.test:3128", nullptr, nullptr},
      {"", "", "", nullptr},
      {"proxy.test:0", nullptr, "socks://c.test", "c.test:1080"},
  };
  // With a bypass list the result would be a PerHost, and the cast to Socks5Dialer below would
  // fail.
  Env no1("NO_PROXY", nullptr), no2("no_proxy", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_addr ? c.want_addr : "direct");
    Env a("SOCKS_SERVER", c.socks_server), b("ALL_PROXY", c.all_proxy_upper),
        d("all_proxy", c.all_proxy_lower);
    auto dialer = FromEnvironment();
    if (!c.want_addr) {
      EXPECT_EQ(dialer, Direct());
      continue;
    }
    auto* s = dynamic_cast<Socks5Dialer*>(dialer.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.want_addr);
  }
}

TEST(Socks5, NoProxyListBypassesMatchingTargets) {
  Env a("SOCKS_SERVER", "proxy.test:1080"), b("ALL_PROXY", nullptr), c("all_proxy", nullptr);
  // Covers spaces around entries, a trailing dot, an unparsable network and empty entries; the
  // last two are skipped without spoiling the rest.
  Env d("NO_PROXY", "10.0.0.0/8, *.internal,localhost,192.168.1.7,.dotted., bad/cidr,,");
  auto dialer = FromEnvironment();
  auto* per = dynamic_cast<PerHost*>(dialer.get());
  ASSERT_NE(per, nullptr);
  struct Case {
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"10.1.2.3", true},    {"::ffff:10.1.2.3", true}, {"11.0.0.1", false},
      {"db.internal", true}, {"a.b.internal", true},    {"internal", true},
      {"xinternal", false},  {"localhost", true},       {"LOCALHOST", false},
      {"192.168.1.7", true}, {"192.168.1.8", false},    {".dotted", true},
      {"x.dotted", false},   {"example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(&per->dialerForRequest(c.host) == Direct().get(), c.bypass);
  }
  // The lower-case variable is read when the upper-case one is empty.
  Env e("NO_PROXY", ""), f("no_proxy", "db.internal");
  // Keeps ownership through the cast, as the returned pointer is not stored elsewhere; the raw
  // pointer above relies on dialer staying in scope.
  auto per2 = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(per2, nullptr);
  EXPECT_EQ(&per2->dialerForRequest("db.internal"), Direct().get());
}

TEST(Socks5, PerHostDialsTheChosenDialer) {
  ScriptedSocks server({{3, B({5, 0})}, {10, kOkReplyV4}});
  auto socks = std::make_shared<Socks5Dialer>(server.addr(), std::nullopt, Direct());
  PerHost per(socks, Direct());
  per.AddFromString("127.0.0.2");
  // Bypassed: a direct connection to a closed port fails without touching the proxy.
  auto direct = per.Dial("tcp", "127.0.0.2:1");
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().Text(), HasSubstr("connect: Connection refused"));
  auto via = per.Dial("tcp", "127.0.0.1:80");
  ASSERT_TRUE(via) << via.error().Text();
  via->Close();
  // The server accepts one connection, so finding exactly this exchange shows that the bypassed
  // dial did not use it up.
  EXPECT_EQ(server.Finish(), kNoAuthGreeting + B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  // Without a port the address cannot be split, so the call fails with the splitter's own text,
  // without a "proxy:" prefix.
  EXPECT_EQ(per.Dial("tcp", "no-port").error().Text(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace zr::xnet::proxy
