#include "core/digest/redis/cmdtable.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_map>

namespace zr::core::digest::redis {
namespace {

constexpr int kAll = -1;

struct Group {
  std::initializer_list<std::string_view> names;
  CmdRow row;
};

CmdRow Sub(std::initializer_list<std::string_view> subs, uint32_t min, uint32_t max,
           std::initializer_list<int> digest, bool has_digest) {
  CmdRow r;
  r.has_subcmds = true;
  r.subcmds = subs;
  r.min_args = min;
  r.max_args = max;
  r.has_digest = has_digest;
  r.digest = digest;
  return r;
}
CmdRow Plain(uint32_t min, uint32_t max, std::initializer_list<int> digest, bool has_digest) {
  CmdRow r;
  r.min_args = min;
  r.max_args = max;
  r.has_digest = has_digest;
  r.digest = digest;
  return r;
}
CmdRow None(uint32_t min, uint32_t max) { return Plain(min, max, {}, false); }
CmdRow Keep(uint32_t min, uint32_t max, std::initializer_list<int> digest) {
  return Plain(min, max, digest, true);
}

using Table = std::unordered_map<std::string_view, CmdRow>;

const Table& TheTable() {
  static const Table* table = [] {
    constexpr uint32_t U = kUnlimited;
    const Group groups[] = {
        {{"cluster"}, Sub({"slots"}, 0, 0, {}, false)},
        {{"command"}, Sub({"", "count", "getkeys", "info"}, 0, U, {}, false)},
        {{"pubsub"}, Sub({"channels", "numpat", "numsub"}, 0, U, {}, false)},
        {{"debug"}, Sub({"object", "segfault"}, 0, 1, {kAll}, true)},
        {{"object"}, Sub({"encoding", "idletime", "refcount"}, 1, 1, {kAll}, true)},
        {{"client"}, Sub({"getname", "kill", "list", "pause", "setname"}, 0, U, {0}, true)},
        {{"config"}, Sub({"get", "resetstat", "rewrite", "set"}, 0, U, {0}, true)},
        {{"script"}, Sub({"exists", "flush", "kill", "load"}, 0, U, {0}, true)},
        {{"bgrewriteaof", "bgsave", "dbsize", "discard", "exec", "flushall", "flushdb", "lastsave",
          "monitor", "multi", "ping", "quit", "randomkey", "role", "save", "time", "unwatch"},
         None(0, 0)},
        {{"punsubscribe", "sync"}, None(0, U)},
        {{"auth", "echo", "keys", "select"}, None(1, 1)},
        {{"psubscribe"}, None(1, U)},
        {{"eval"}, None(2, U)},
        {{"info", "shutdown"}, Keep(0, 1, {kAll})},
        {{"decr",  "dump",     "exists", "get",    "hgetall", "hkeys", "hlen",
          "hvals", "incr",     "llen",   "lpop",   "persist", "pttl",  "rpop",
          "scard", "smembers", "spop",   "strlen", "ttl",     "type",  "zcard"},
         Keep(1, 1, {kAll})},
        {{"hexists", "hget", "move", "rename", "renamenx", "rpoplpush", "slaveof"},
         Keep(2, 2, {kAll})},
        {{"bitpos"}, Keep(2, 4, {kAll})},
        {{"brpoplpush", "hincrbyfloat"}, Keep(3, 3, {kAll})},
        {{"migrate"}, Keep(5, 7, {kAll})},
        {{"slowlog", "srandmember"}, Keep(1, 2, {0})},
        {{"bitcount"}, Keep(1, 3, {0})},
        {{"sort"}, Keep(1, U, {0})},
        {{"append", "decrby", "expire", "expireat", "getbit", "getset", "incrby", "incrbyfloat",
          "lindex", "lpushx", "pexpire", "pexpireat", "publish", "rpushx", "setnx", "sismember",
          "zrank", "zrevrank", "zscore"},
         Keep(2, 2, {0})},
        {{"evalsha", "lpush", "pfadd", "rpush", "sadd", "srem", "zrem"}, Keep(2, U, {0})},
        {{"getrange", "lrange", "lrem", "lset", "ltrim", "psetex", "restore", "setbit", "setex",
          "setrange", "substr", "zcount", "zincrby", "zlexcount", "zremrangebylex",
          "zremrangebyrank", "zremrangebyscore"},
         Keep(3, 3, {0})},
        {{"zadd"}, Keep(3, U, {0})},
        {{"hincrby", "hset", "hsetnx", "smove"}, Keep(3, 3, {0, 1})},
        {{"unsubscribe"}, Keep(0, U, {0, 1, 2})},
        {{"del", "mget", "pfcount", "sdiff", "sinter", "subscribe", "sunion", "watch"},
         Keep(1, U, {0, 1, 2})},
        {{"blpop", "brpop", "hdel", "hmget", "pfmerge"}, Keep(2, U, {0, 1, 2})},
        {{"linsert"}, Keep(4, 4, {0, 1, 2})},
        {{"sdiffstore", "sinterstore", "sunionstore"}, Keep(2, U, {0, 1, 2, 3})},
        {{"bitop"}, Keep(3, U, {0, 1, 2, 3})},
        {{"hmset"}, Keep(3, U, {0, 1, 3, 5})},
        {{"zinterstore", "zunionstore"}, Keep(3, U, {0, 2, 3})},
        {{"set"}, Keep(2, 5, {0, 2, 4})},
        {{"hscan", "sscan", "zscan"}, Keep(2, 6, {0, 2, 4})},
        {{"mset", "msetnx"}, Keep(2, U, {0, 2, 4})},
        {{"zrange", "zrevrange"}, Keep(3, 4, {0, 3})},
        {{"zrangebylex", "zrevrangebylex"}, Keep(3, 6, {0, 3})},
        {{"zrangebyscore", "zrevrangebyscore"}, Keep(3, 7, {0, 3, 4})},
        {{"scan"}, Keep(1, 5, {1, 3})},
    };
    auto* t = new Table(154);
    for (const auto& g : groups) {
      for (auto name : g.names) t->emplace(name, g.row);
    }
    return t;
  }();
  return *table;
}

}  // namespace

bool CmdRow::HasSubcmd(std::string_view s) const {
  return std::find(subcmds.begin(), subcmds.end(), s) != subcmds.end();
}

const CmdRow* LookupCommand(std::string_view name) {
  const auto& t = TheTable();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

size_t CommandCount() { return TheTable().size(); }

}  // namespace zr::core::digest::redis
