#include "proto/redis/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zr::proto::redis {
namespace {

TEST(RedisCommandText, JoinsAndMasks) {
  struct {
    std::string cmd;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"PING", {}, "PING"},
      {"  get  a ", {}, "get  a"},
      {"SET", {"k", ""}, "SET k"},  // the joined text is trimmed
      {"SET", {"k", "", "x"}, "SET k  x"},
      {"ECHO", {" spaced "}, "ECHO  spaced"},
      {"AUTH", {}, "AUTH"},
      {" auth  a b", {"c"}, "auth ? ? ?"},
      {"MIGRATE", {"h", "1", "", "0", "9", "AUTH"}, "MIGRATE h 1  0 9 AUTH"},
      {"MIGRATE",
       {"h", "1", "k", "0", "9", "AUTH2", "u", "p", "KEYS", "a"},
       "MIGRATE h 1 k 0 9 AUTH2 ? ? KEYS a"},
      // A setting name in the value position is a value: pairs are walked in order.
      {"CONFIG",
       {"SET", "maxmemory", "requirepass", "requirepass", "p"},
       "CONFIG SET maxmemory requirepass requirepass ?"},
      {"CONFIG", {"GET", "requirepass"}, "CONFIG GET requirepass"},
      {"CONFIG SET masterauth", {"p"}, "CONFIG SET masterauth ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandText(c.cmd, c.args), c.want) << c.cmd;
    // The in-place forms give the same text; the plain one still masks when handed a command
    // that can carry a password.
    const std::vector<std::string_view> views(c.args.begin(), c.args.end());
    std::string out = "left over";
    CommandTextTo(c.cmd, views, &out);
    EXPECT_EQ(out, c.want) << c.cmd;
    out = "left over";
    PlainCommandTextTo(c.cmd, views, &out);
    EXPECT_EQ(out, c.want) << c.cmd;
  }
}

TEST(RedisCommandText, OpaqueKeepsOnlyTheCommandWord) {
  EXPECT_EQ(OpaqueText("ACL SETUSER", std::vector<std::string>{"bob", ">pw"}), "ACL ? ? ?");
  EXPECT_EQ(OpaqueText("HELLO"), "HELLO");
  EXPECT_EQ(OpaqueText("  "), "");
}

}  // namespace
}  // namespace zr::proto::redis
