/*
 * Runs the address helpers over tables of input and expected text, where an empty string stands
 * for a refused input. The tables pair accepted spellings with near misses, so a looser or
 * stricter parser shows up as a failed row. The last test needs a resolver that knows localhost,
 * and builds its expected list with its own getaddrinfo call.
 */
#include "sys/ps/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

namespace zr::sys::ps {
namespace {

TEST(AddrTest, GetBindStr) {
  const std::pair<std::string, std::string> cases[] = {
      {"0:6379", "[::]:6379"},
      {"[::ffff:10.0.0.1]:6379", "10.0.0.1:6379"},
      {"::1:6379", "[::1]:6379"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:", ""},
      {"redis-host:6379", ""},
      {"10.0.0.1:6379", "10.0.0.1:6379"},
      {"10.0.0.1:06379", "10.0.0.1:6379"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:6379", "[::]:6379"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[fe80::1%eth0]:80", ""},  // zones are not addresses
      {"[::1]6379", ""},          // no "]:"
      {"[::1]:63:79", ""},        // port is not a number
      {"[:]:6379", ""},           // bracketed part too short
      {"1.2.3:80", ""},           // host part too short for an IPv4 address
      {"1.2.3.4:+80", ""},
      {"010.0.0.1:80", ""},  // leading zeros are not dotted decimal
      {"0:", ""},
      {"0:1", "[::]:1"},
      {"::ffff:1.2.3.4:80", "1.2.3.4:80"},
      {"", ""},
      {"abc", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetBindStr(in), want) << in;
}

TEST(AddrTest, GetIPAndItsText) {
  // 2001:db8:0:1:1:1:1:1 keeps its single zero group, while 2001:0:0:1:0:0:0:1 has its longer run
  // shortened. "1" fails on length alone, and "[::1" lacks its closing bracket.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[10.0.0.1]", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"[::]", "::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"FE80::A", "fe80::a"},
      {"[::1", ""},
      {"1", ""},
      {"host", ""},
      {"1.2.3.256", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetIPStr(in), want) << in;
  // The text alone can't show the length of the result, so the 4 and 16 bytes are checked
  // directly.
  EXPECT_EQ(GetIP("::ffff:10.0.0.1")->size(), 4u);
  EXPECT_EQ(GetIP("::1")->size(), 16u);
}

TEST(AddrTest, SplitHostAndPort) {
  struct Case {
    std::string in, host;
    uint16_t port;
  };
  // "[]:1" is left with an empty host once the brackets are gone, and "a]]:1" still holds one
  // bracket after the other is removed.
  const Case cases[] = {
      {"[::1]:80", "::1", 80}, {"a:1", "a", 1},  {"redis.example:6379", "redis.example", 6379},
      {":80", "", 0},          {"a:", "", 0},    {"a", "", 0},
      {"a:65536", "", 0},      {"a b:1", "", 0}, {"a,b:1", "", 0},
      {"a@b:1", "", 0},        {"a!:1", "", 0},  {"[]:1", "", 0},
      {"[[a]:1", "", 0},       {"a]]:1", "", 0},
  };
  for (const Case& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(AddrTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:6379"), std::vector<std::string>{"[::]:6379"});
  // This is no literal endpoint, and the "@" stops it before the resolver is asked.
  EXPECT_TRUE(GetOrResolveBindStr("local@host:6379").empty());
  // A name without a port is refused, even one that would resolve.
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());

  // localhost comes from the hosts file: the same addresses, in the resolver's order.
  std::vector<std::string> want;
  addrinfo hints{};
  // The hints must match those in GetOrResolveBindStr, or the two lists could differ in length or
  // order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &res), 0);
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      want.push_back(std::string(buf) + ":6379");
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      want.push_back("[" + std::string(buf) + "]:6379");
    }
  }
  freeaddrinfo(res);
  // Guards the comparison below from passing on two empty lists.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(GetOrResolveBindStr("localhost:6379"), want);
}

}  // namespace
}  // namespace zr::sys::ps
