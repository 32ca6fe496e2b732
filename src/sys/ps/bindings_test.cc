#include "sys/ps/bindings.h"

#include <gtest/gtest.h>

namespace zr::sys::ps {
namespace {

TEST(ParseBindingsTest, NormalisesAndSortsWithResolution) {
  auto b = ParseBindings("10.0.0.2:6379,10.0.0.1:6379", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRawBinds(), (std::vector<std::string>{"10.0.0.1:6379", "10.0.0.2:6379"}));
  EXPECT_EQ(b->String(), "10.0.0.1:6379,10.0.0.2:6379");
  EXPECT_EQ(b->GetNamespace(), "");

  // Without resolution the input order stays; nothing is deduplicated.
  auto raw = ParseBindings("10.0.0.2:6379,[::ffff:10.0.0.1]:6379,0:6380,10.0.0.2:6379", false);
  ASSERT_TRUE(raw);
  // The IPv4-mapped address comes out as plain IPv4, and host "0" as the IPv6 wildcard "[::]".
  EXPECT_EQ(raw->GetBinds(), "10.0.0.2:6379,10.0.0.1:6379,[::]:6380,10.0.0.2:6379");

  auto labelled = ParseBindings("HN=0123456789ab@(10.0.0.1:6379)", true);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->GetNamespace(), "HN=0123456789ab");
  EXPECT_EQ(labelled->GetRawBinds(), std::vector<std::string>{"10.0.0.1:6379"});
  EXPECT_EQ(labelled->String(), "HN=0123456789ab@(10.0.0.1:6379)");
  EXPECT_EQ(labelled->GetBinds(), "10.0.0.1:6379");

  // A host name stands for every address the resolver gives.
  auto host = ParseBindings("LX=c1@(localhost:6379)", true);
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->GetRawBinds().empty());
  // The number of addresses for localhost depends on the host, so only the port is checked; the
  // suffix ":6379" is five characters for IPv4 and IPv6 alike.
  for (const std::string& e : host->GetRawBinds()) EXPECT_EQ(e.substr(e.size() - 5), ":6379");
}

TEST(ParseBindingsTest, Rejects) {
  const std::pair<std::string, bool> cases[] = {
      {"@(10.0.0.1:6379)", true},                // empty label
      {"HN=0123456789ab@()", true},              // empty list
      {"HN=0123456789ab@)", true},               // too short after "@("? no "@(" at all
      {"HN=0123456789ab@10.0.0.1:6379", true},   // "@" without "@("
      {"a@(b@(10.0.0.1:6379))", true},           // "@(" twice
      {"HN=0123456789ab@(10.0.0.1:6379", true},  // no closing ")"
      {"10.0.0.1:6379,redis-host:6379", false},  // a name without resolution
      {"10.0.0.1:6379,not a host:6379", true},   // neither endpoint nor host:port
      {"10.0.0.1:6379,", true},                  // empty entry
      {"", true},
      {"10.0.0.1:99999", false},
  };
  for (const auto& [text, resolve] : cases) EXPECT_FALSE(ParseBindings(text, resolve)) << text;
}

TEST(BindingsTest, ContainsEqualAndIPv6) {
  auto mk = [](std::vector<std::string> b, std::string ns = "") {
    return std::optional<Bindings>(Bindings(std::move(b), std::move(ns)));
  };
  const std::optional<Bindings> none;
  struct Case {
    std::string name;
    std::optional<Bindings> a, b;
    bool want;
  };
  const Case cases[] = {
      {"superset", mk({"x:1", "y:1", "z:1"}), mk({"z:1", "x:1"}), true},
      {"equal counts compare text", mk({"y:1", "x:1"}), mk({"x:1", "y:1"}), false},
      {"equal", mk({"x:1", "y:1"}), mk({"x:1", "y:1"}), true},
      {"labels differ", mk({"x:1"}, "HN=0123456789ab"), mk({"x:1"}, "HN=0123456789ac"), false},
      {"same labels", mk({"x:1", "y:1"}, "LX=a"), mk({"y:1"}, "LX=a"), true},
      {"fewer entries", mk({"x:1"}), mk({"x:1", "y:1"}), false},
      {"missing entry", mk({"x:1", "y:1", "z:1"}), mk({"w:1", "x:1"}), false},
      {"whole entries only", mk({"10.0.0.11:1", "y:1"}), mk({"0.0.0.11:1"}), false},
      {"both absent", none, none, true},
      {"a absent", none, mk({"x:1"}), false},
      {"b absent", mk({"x:1"}), none, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Contains(c.a, c.b), c.want) << c.name;

  EXPECT_TRUE(Equal(none, none));
  EXPECT_FALSE(Equal(none, mk({"x:1"})));
  EXPECT_TRUE(ParseBindings("[::1]:6379", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("127.0.0.1:6379", false)->RequiresIPv6());
  // One IPv6 endpoint among IPv4 ones is enough, and it may be written without brackets.
  EXPECT_TRUE(ParseBindings("127.0.0.1:6379,::1:6380", false)->RequiresIPv6());
}

}  // namespace
}  // namespace zr::sys::ps
