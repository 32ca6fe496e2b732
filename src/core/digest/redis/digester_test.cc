/*
 * Pins down the verb and digest produced for whole commands in each digest mode, then the prefix
 * table, the hiding of passwords and the word scanner. Cases are table rows run through the public
 * functions, either directly or through a fixture helper that keeps only the digest. The mode word
 * and the prefix table are process-wide, so a test sets what it needs before it digests and the
 * fixture restores both afterwards. Changing prefixes takes two calls in order: store the list,
 * then rebuild the table from it.
 */
#include "core/digest/redis/digester.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace zr::core::digest::redis {
namespace {

using Args = std::vector<std::string>;

// Sets the mode word and the prefix table for one test and puts both back afterwards.
class RedisDigest : public ::testing::Test {
 protected:
  // Runs even when an assertion in the test body failed, so a mode left behind by one test cannot
  // change the digests of the next.
  void TearDown() override {
    SetDigestFlags(kDigestDefault);
    SetCollapsibleIdPrefix({});
    ProcessCollapsibleSubpartPrefixes();
  }
  // Stands for the whole list, not an addition to it: an empty list turns prefixes off again.
  static void UsePrefixes(std::vector<std::string> p) {
    SetCollapsibleIdPrefix(p);
    ProcessCollapsibleSubpartPrefixes();
  }
  // A vector of strings selects the overload taking owned strings. The verb is dropped here;
  // SubcommandsAndCounts compares it.
  static std::string D(const std::string& cmd, const Args& args) {
    return Digest(cmd, args).second;
  }
};

// One command with its expected digest per mode. `hex` is hexterminator with no prefixes,
// `hex_prefixes` the same mode with ":cart" and "user" loaded. The last three columns may hold the
// `same` marker instead of a digest.
struct ModeCase {
  std::string cmd;
  Args args;
  std::string aggressive, hex, hex_prefixes, cmdonly;
};

// The default form keeps the letters up to the first non-letter and gives up on the rest, while
// hexterminator works word by word: "api/p2/items" becomes "api/?" in the first and "api/p?/items"
// in the second.
TEST_F(RedisDigest, TableInEveryMode) {
  // A control byte that no expected digest contains, so the marker cannot be mistaken for a real
  // expectation.
  const std::string same = "\x01";  // "as the aggressive column"
  const ModeCase cases[] = {
      {"GET", {"user:1234"}, "get user:?", "get user:?", "get user?", "get ?"},
      {"GET",
       {"Orders:2021:deadbeef"},
       "get orders:?",
       "get orders:?:?",
       "get orders:?:?",
       "get ?"},
      {"GET", {"cafe12"}, "get cafe?", "get cafe?", "get cafe?", "get ?"},
      {"GET", {"x:cafe"}, "get x:?", "get x:?", "get x:?", "get ?"},
      {"GET", {"xyzab12"}, "get xyzab?", "get xyz?", "get xyz?", "get ?"},
      {"GET", {"api/p2/items"}, "get api/?", "get api/p?/items", "get api/p?/items", "get ?"},
      {"GET", {"web:carts"}, "get web:?", "get web:carts", "get web:cart?", "get ?"},
      {"GET", {"userid:7"}, "get userid:?", "get userid:?", "get user?", "get ?"},
      {"GET", {"123abc"}, "get ?", "get ?", "get ?", "get ?"},
      {"GET", {"abc"}, "get abc", "get abc", "get abc", "get ?"},
      {"SET",
       {"user:1234", "hello", "EX", "60"},
       "set user:? ? ex ?",
       "set user:? ? ex ?",
       "set user? ? ex ?",
       "set ?"},
      {"HMSET",
       {"h", "f1", "x1", "f2", "x2", "f3", "x3"},
       "hmset h f? ? f? ? f? ?",
       same,
       same,
       "hmset ?"},
      {"MGET", {"a1", "b2", "c3", "d4", "e5"}, "mget a? b? c? ?", same, same, "mget ?"},
      {"SCAN",
       {"0", "MATCH", "user:*", "COUNT", "100"},
       "scan ? match ? count ?",
       same,
       same,
       "scan ?"},
      {"CONFIG", {"GET", "maxmemory"}, "config get maxmemory", same, same, "config get ?"},
      {"CLIENT", {"SETNAME", "conn7"}, "client setname conn?", same, same, "client setname ?"},
      // The inline form: the whole line is the command string.
      {"GET user:1234", {}, "get user:?", "get user:?", "get user?", "get ?"},
      {"SET", {"k"}, "set invalidargcount", same, same, same},
      {"PING", {"x"}, "ping invalidargcount", same, same, same},
      {"AUTH", {"secret"}, "auth ?", same, same, same},
      {"GET", {""}, "get \"\"", same, same, "get ?"},
      // A leading space is the first non-letter in the default form; hexterminator trims it.
      {"GET", {" abc"}, "get ?", "get abc", "get abc", "get ?"},
      {"PING", {}, "ping", same, same, same},
  };
  for (const auto& c : cases) {
    auto want = [&](const std::string& w) { return w == same ? c.aggressive : w; };
    // The PING row has no arguments, so the first one is read only after the empty check.
    SCOPED_TRACE(c.cmd + " " + (c.args.empty() ? "" : c.args[0]));
    SetDigestFlags(kDigestDefault);
    EXPECT_EQ(D(c.cmd, c.args), c.aggressive);
    SetDigestFlags(kDigestHexterminator);
    EXPECT_EQ(D(c.cmd, c.args), want(c.hex));
    // With these prefixes "web:carts" changes from itself to "web:cart?", and "user:1234" from
    // "user:?" to "user?".
    UsePrefixes({":cart", "user"});
    EXPECT_EQ(D(c.cmd, c.args), want(c.hex_prefixes));
    // Cleared inside the loop because TearDown runs only after the last row; otherwise the next
    // row's plain hexterminator check would see these prefixes.
    UsePrefixes({});
    SetDigestFlags(kDigestCmdonly);
    EXPECT_EQ(D(c.cmd, c.args), want(c.cmdonly));
  }
}

// The key "xyzab12" tells the modes apart: default keeps all letters before the digit,
// hexterminator also drops the hex stretch "ab12", and cmdonly drops the key. Words 5 and 6
// contain bit 2 and act as cmdonly, 3 contains bit 0 and acts as default, and 0 has neither and
// falls through to hexterminator.
TEST_F(RedisDigest, ModeWordBits) {
  struct {
    DigestFlags flags;
    std::string want;
  } cases[] = {
      {1, "get xyzab?"}, {2, "get xyz?"}, {3, "get xyzab?"}, {4, "get ?"},
      {5, "get ?"},      {6, "get ?"},    {0, "get xyz?"},
  };
  for (const auto& c : cases) {
    SetDigestFlags(c.flags);
    EXPECT_EQ(D("get", {"xyzab12"}), c.want) << c.flags;
  }
  // The previous word is 0 because the last row of the table set it; a row added after that one
  // changes this expectation.
  EXPECT_EQ(SwapDigestFlags(4), 0u);
  EXPECT_EQ(GetDigestFlags(), 4u);
}

// Sets no mode and so relies on the default word. A known command with an unknown subcommand or a
// wrong argument count keeps its verb and says so in the digest, while an unrecognised command
// yields two empty strings.
TEST_F(RedisDigest, SubcommandsAndCounts) {
  struct {
    std::string cmd;
    Args args;
    std::string verb, digest;
  } cases[] = {
      {"CONFIG", {}, "config", "config"},
      {"config", {"bogus", "x"}, "config", "config unknown"},
      {"COMMAND", {}, "command", "command"},
      {"COMMAND", {"whatever"}, "command", "command ?"},
      {"COMMAND", {"COUNT"}, "command", "command count"},
      {"OBJECT", {"ENCODING", "k1"}, "object", "object encoding k?"},
      {"OBJECT", {"FREQ", "k"}, "object", "object unknown"},
      {"OBJECT", {}, "object", "object"},
      {"OBJECT", {"ENCODING"}, "object", "object encoding invalidargcount"},
      {"CLUSTER", {"SLOTS"}, "cluster", "cluster slots"},
      {"CLUSTER", {"SLOTS", "x"}, "cluster", "cluster slots invalidargcount"},
      {"CLUSTER", {"NODES"}, "cluster", "cluster unknown"},
      // The subcommand word of an array is trimmed and lowered; inline words too.
      {"CONFIG", {" Get ", "maxmemory"}, "config", "config get maxmemory"},
      {"config  get   maxmemory", {}, "config", "config get maxmemory"},
      {"\tConFig\t GET\t maxmemory", {}, "config", "config get maxmemory"},
      // A blank subcommand word is the empty subcommand where the row has one.
      {"COMMAND", {" "}, "command", "command "},
      // With a blank command string the first argument is the command, matched only as the
      // table spells it.
      {" ", {"get", "k1"}, "get", "get k?"},
      {"", {"GET", "k1"}, "", ""},
      {"SET", {"a", "b"}, "set", "set a ?"},
      {"SET", {"a", "b", "c", "d", "e"}, "set", "set a ? c ? e"},
      {"SET", {"a", "b", "c", "d", "e", "f"}, "set", "set invalidargcount"},
      {"SCAN", {"0"}, "scan", "scan ?"},
      {"EVAL", {"return redis.call('get', KEYS[1])", "1", "k"}, "eval", "eval ?"},
      {"EVALSHA",
       {"e0e1f9fabfc9d4800c877a703b823ac0578ff831", "1", "k"},
       "evalsha",
       "evalsha e? ?"},
      {"DEL", {"a1", "a2", "a3", "a4", "a5", "a6"}, "del", "del a? a? a? ?"},
      {"  ", {}, "", ""},
      {"", {}, "", ""},
      {"HELLO", {"3"}, "", ""},
  };
  for (const auto& c : cases) {
    auto [verb, digest] = Digest(c.cmd, c.args);
    EXPECT_EQ(verb, c.verb) << c.cmd;
    EXPECT_EQ(digest, c.digest) << c.cmd;
  }
}

// A password never reaches a digest, whatever the letter case of the keyword.
TEST_F(RedisDigest, MigrateHidesPasswords) {
  // As an ordinary argument "pw1" would leave its letters behind, as "conn7" becomes "conn?", so
  // these rows show that the word after the keyword is replaced whole. The COPY REPLACE row shows
  // that other option words stay readable.
  struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"h", "6379", "k", "0", "5000", "AUTH", "pw1"}, "migrate h ? k ? ? auth ?"},
      {{"h", "6379", "k", "0", "5000", "auth2", "user"}, "migrate h ? k ? ? auth? ?"},
      {{"h", "6379", "", "0", "5000", "Auth", "pw1"}, "migrate h ? \"\" ? ? auth ?"},
      {{"h", "6379", "k", "0", "5000", "COPY", "REPLACE"}, "migrate h ? k ? ? copy replace"},
  };
  for (DigestFlags f : {kDigestDefault, kDigestHexterminator}) {
    SetDigestFlags(f);
    for (const auto& c : cases) {
      auto got = D("MIGRATE", c.args);
      EXPECT_EQ(got, c.want) << f;
      // The exact comparison already covers these, but they still catch a leak if an expected
      // string is edited wrongly.
      EXPECT_EQ(got.find("pw"), std::string::npos);
      EXPECT_EQ(got.find("user"), std::string::npos);
    }
  }
}

TEST_F(RedisDigest, PrefixTableRules) {
  SetDigestFlags(kDigestHexterminator);
  // Upper-case prefixes are lowered; an empty prefix is skipped; a prefix with bytes a word
  // cannot hold never matches.
  UsePrefixes({"", "USER", ":Cart", "acct_"});
  // The prefix matches the start of the longer word "userid", and everything after it, the ":7"
  // included, becomes one "?".
  EXPECT_EQ(D("GET", {"UserId:7"}), "get user?");
  // A prefix with nothing behind it has nothing to collapse, so no "?" is added.
  EXPECT_EQ(D("GET", {"user"}), "get user");
  EXPECT_EQ(D("GET", {"web:cart"}), "get web:cart");
  EXPECT_EQ(D("GET", {"web:cart:12"}), "get web:cart?");
  EXPECT_EQ(D("GET", {"acct_12"}), "get acct_?");
  // A letter prefix applies to the first word only; ":cart" only after ':'.
  EXPECT_EQ(D("GET", {"x:user9"}), "get x:user?");
  EXPECT_EQ(D("GET", {"x/carts"}), "get x/carts");
  // Prefixes never apply outside hexterminator.
  SetDigestFlags(kDigestDefault);
  EXPECT_EQ(D("GET", {"web:carts"}), "get web:?");
}

// In "xyzab12" the run is 7 long, the first digit is at 5 and the hex stretch starts at 3, just
// after the "z". For ":x" the run is empty, which gives a hex tail of 0 and not -1.
TEST(RedisDigestWords, SkipWord) {
  struct {
    std::string s;
    WordInfo want;
  } cases[] = {
      {"user", {4, -1, -1}}, {"1234", {4, 0, 0}},  {"xyzab12", {7, 5, 3}},
      {"p2/x", {2, 1, 1}},   {"cafe", {4, -1, 0}}, {":x", {0, -1, 0}},
      {"ab", {2, -1, 0}},    {"web", {3, -1, 1}},  {"a1z", {3, 1, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(skipWord(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace zr::core::digest::redis
