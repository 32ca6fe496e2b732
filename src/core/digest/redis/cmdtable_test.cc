/*
 * Checks the command table against a separately typed list, both directly and through Digest. Each
 * listed name must be found in lower case by both lookups' shared table, and in other spellings
 * only by the folding one. Words close to real commands must then be refused by both lookups and
 * give an empty digest. A command added to the table needs an entry in the list and a new count.
 */
#include "core/digest/redis/cmdtable.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/digest/redis/digester.h"

namespace zr::core::digest::redis {
namespace {

// The recognised commands, typed apart from the table so that a missing or misspelt row shows.
const char* const kCommands[] = {
    "append",
    "auth",
    "bgrewriteaof",
    "bgsave",
    "bitcount",
    "bitop",
    "bitpos",
    "blpop",
    "brpop",
    "brpoplpush",
    "client",
    "cluster",
    "command",
    "config",
    "dbsize",
    "debug",
    "decr",
    "decrby",
    "del",
    "discard",
    "dump",
    "echo",
    "eval",
    "evalsha",
    "exec",
    "exists",
    "expire",
    "expireat",
    "flushall",
    "flushdb",
    "get",
    "getbit",
    "getrange",
    "getset",
    "hdel",
    "hexists",
    "hget",
    "hgetall",
    "hincrby",
    "hincrbyfloat",
    "hkeys",
    "hlen",
    "hmget",
    "hmset",
    "hscan",
    "hset",
    "hsetnx",
    "hvals",
    "incr",
    "incrby",
    "incrbyfloat",
    "info",
    "keys",
    "lastsave",
    "lindex",
    "linsert",
    "llen",
    "lpop",
    "lpush",
    "lpushx",
    "lrange",
    "lrem",
    "lset",
    "ltrim",
    "mget",
    "migrate",
    "monitor",
    "move",
    "mset",
    "msetnx",
    "multi",
    "object",
    "persist",
    "pexpire",
    "pexpireat",
    "pfadd",
    "pfcount",
    "pfmerge",
    "ping",
    "psetex",
    "psubscribe",
    "pttl",
    "publish",
    "pubsub",
    "punsubscribe",
    "quit",
    "randomkey",
    "rename",
    "renamenx",
    "restore",
    "role",
    "rpop",
    "rpoplpush",
    "rpush",
    "rpushx",
    "sadd",
    "save",
    "scan",
    "scard",
    "script",
    "sdiff",
    "sdiffstore",
    "select",
    "set",
    "setbit",
    "setex",
    "setnx",
    "setrange",
    "shutdown",
    "sinter",
    "sinterstore",
    "sismember",
    "slaveof",
    "slowlog",
    "smembers",
    "smove",
    "sort",
    "spop",
    "srandmember",
    "srem",
    "sscan",
    "strlen",
    "subscribe",
    "substr",
    "sunion",
    "sunionstore",
    "sync",
    "time",
    "ttl",
    "type",
    "unsubscribe",
    "unwatch",
    "watch",
    "zadd",
    "zcard",
    "zcount",
    "zincrby",
    "zinterstore",
    "zlexcount",
    "zrange",
    "zrangebylex",
    "zrangebyscore",
    "zrank",
    "zrem",
    "zremrangebylex",
    "zremrangebyrank",
    "zremrangebyscore",
    "zrevrange",
    "zrevrangebylex",
    "zrevrangebyscore",
    "zrevrank",
    "zscan",
    "zscore",
    "zunionstore",
};

// Shifts only a-z, by the ASCII distance of 32 ('a' 97 to 'A' 65), and leaves other bytes alone
// whatever the locale.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

TEST(RedisCommandTable, RecognisesEveryCommandInAnyCase) {
  // The two counts work with the loop below: if each listed name has its own row and the totals
  // agree, the table holds no command that the list lacks.
  EXPECT_EQ(std::size(kCommands), 154u);
  EXPECT_EQ(CommandCount(), 154u);
  for (std::string name : kCommands) {
    const CmdRow* row = LookupCommand(name);
    // Must be an ASSERT, since the next line dereferences row.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
    // For "get" this tries "GET" and "Get".
    for (std::string spelled : {Upper(name), Upper(name.substr(0, 1)) + name.substr(1)}) {
      // Only the verb is compared, because no arguments are passed: "get" needs one, so its digest
      // is "get invalidargcount" while the verb is still "get".
      EXPECT_EQ(Digest(spelled).first, name) << spelled;
      // Compares pointers, so both lookups must return the very same row and not just an equal
      // one.
      EXPECT_EQ(LookupCommandFold(spelled), row) << spelled;
      EXPECT_EQ(LookupCommand(spelled), nullptr) << spelled;  // only as the table spells it
    }
  }
  // Near misses: a prefix, a longer word, a trailing NUL, a non-letter in place of a letter.
  using namespace std::string_view_literals;
  // The sv suffix keeps the trailing NUL of "get\0" in the length. "ge" and the 17-byte
  // "zremrangebyscorex" fall outside the table's name lengths and are refused before a key is
  // built; "getx" gets as far as the key comparison.
  for (std::string_view other : {"hello"sv, "xadd"sv, "unlink"sv, ""sv, "getx"sv, "ge"sv, "get\0"sv,
                                 "g@t"sv, "zremrangebyscorex"sv}) {
    EXPECT_EQ(LookupCommand(other), nullptr) << other;
    EXPECT_EQ(LookupCommandFold(other), nullptr) << other;
    // An unknown command leaves both strings empty, unlike a known one with a wrong argument
    // count, which still reports its verb.
    EXPECT_EQ(Digest(other), (std::pair<std::string, std::string>{})) << other;
  }
}

}  // namespace
}  // namespace zr::core::digest::redis
