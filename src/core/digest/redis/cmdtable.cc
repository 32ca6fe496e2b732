/*
 * Holds the Redis commands as rows of argument limits and kept positions, and finds a row by name
 * without allocating. The first lookup or count builds one Table from groups of names that share a
 * row; afterwards it is only read. A lookup folds the name into a two-word key, hashes it to a
 * slot and probes onward until the key matches or a free slot ends the search. LookupCommandFold
 * returns that result directly, while LookupCommand also demands the exact spelling.
 */
#include "core/digest/redis/cmdtable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rt/panic.h"

namespace zr::core::digest::redis {
namespace {

// As the sole entry of a digest list this makes CmdRow::KeepsAll true; real positions start at 0.
constexpr int kAll = -1;

// Names that share one set of limits. They are views of string literals, so the copies kept in the
// rows outlive the group.
struct Group {
  std::initializer_list<std::string_view> names;
  CmdRow row;
};

// Builds a row with subcommands. The limits and positions count from after a recognised
// subcommand: in "object encoding k" the only argument is k, at position 0, which meets the limits
// 1 and 1.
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
// Without a digest list the digester writes a single " ?" for however many arguments there are.
CmdRow None(uint32_t min, uint32_t max) { return Plain(min, max, {}, false); }
CmdRow Keep(uint32_t min, uint32_t max, std::initializer_list<int> digest) {
  return Plain(min, max, digest, true);
}

// Open addressing over a command name read as two 64-bit words. Every table name is made of the
// letters a-z only, so a byte b of the asked name matches the table's byte n in any letter case
// exactly when (b | 0x20) == n: the lookup folds the case eight bytes at a time, without a copy.
struct Table {
  static constexpr size_t kSlots = 512;  // a power of two, over three times the rows
  static constexpr size_t kMaxName = 16;
  struct Key {
    uint64_t w[2] = {0, 0};
    bool operator==(const Key&) const = default;
  };
  std::vector<CmdRow> rows;
  std::vector<Key> keys;  // parallel to rows
  // Index into rows, or -1 for a free slot. It has no initial value, so it must be filled with -1
  // before the first Add.
  std::array<int16_t, kSlots> slots;
  size_t min_len = kMaxName;
  size_t max_len = 0;

  // Up to eight bytes as a little-endian word, zero-padded, in registers: overlapping fixed-size
  // loads, no loop and no library call.
  static uint64_t Word(const char* p, size_t n) {
    // Takes the first four and the last four bytes. For "append" (n = 6) these are "appe" and
    // "pend", the second shifted by 16 bits; the shared bytes "pe" land on themselves, so the OR
    // leaves them unchanged. n must not exceed 8.
    if (n >= 4) {
      uint32_t lo;
      uint32_t hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return uint64_t(lo) | (uint64_t(hi) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    // Covers one to three bytes without branching: for n = 2 the middle and last byte are both
    // p[1] at shift 8, and for n = 1 all three terms are p[0] at shift 0.
    return uint64_t(uint8_t(p[0])) | (uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2))) |
           (uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1)));
  }

  // The name's bytes with bit 5 set, zero-padded; the caller checks the length.
  static Key FoldedKey(std::string_view name) {
    Key k;
    const size_t n0 = name.size() < 8 ? name.size() : 8;
    k.w[0] = Word(name.data(), n0);
    if (name.size() > 8) k.w[1] = Word(name.data() + 8, name.size() - 8);
    constexpr uint64_t kCase = 0x2020202020202020ull;
    const size_t n = name.size();
    // Only bytes that belong to the name get the case bit: n = 3 gives the mask 0x202020, and the
    // padding stays zero. Full words are handled apart because shifting a 64-bit value by 64 is
    // undefined.
    k.w[0] |= n >= 8 ? kCase : kCase & ((uint64_t(1) << (8 * n)) - 1);
    if (n > 8) k.w[1] |= n >= 16 ? kCase : kCase & ((uint64_t(1) << (8 * (n - 8))) - 1);
    return k;
  }
  static size_t Slot(const Key& k) {
    const uint64_t h = (k.w[0] ^ (k.w[1] * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    // The top nine bits give 0 to 511, exactly the range of kSlots. A larger table needs a smaller
    // shift too, or the added slots would never be a starting point.
    return size_t(h >> 55) & (kSlots - 1);
  }

  void Add(std::string_view name, const CmdRow& row) {
    // The case folding of FindFold relies on this.
    bool ok = !name.empty() && name.size() <= kMaxName;
    for (char c : name) ok = ok && c >= 'a' && c <= 'z';
    if (!ok) rt::Panicf("command table: name %q is not 1-16 letters a-z", name);
    rows.push_back(row);
    rows.back().name = name;
    keys.push_back(FoldedKey(name));
    min_len = std::min(min_len, name.size());
    max_len = std::max(max_len, name.size());
    // Linear probing: a taken slot sends the row to the next one, wrapping at the end. FindFold
    // must step in the same way. A name added twice would get a second row that lookups never
    // reach, as the first match wins.
    size_t k = Slot(keys.back());
    while (slots[k] >= 0) k = (k + 1) & (kSlots - 1);
    slots[k] = int16_t(rows.size() - 1);
  }

  const CmdRow* FindFold(std::string_view name) const {
    // Besides being a quick exit, this keeps FoldedKey within its 16 bytes and turns away the
    // empty name.
    if (name.size() < min_len || name.size() > max_len) return nullptr;
    const Key key = FoldedKey(name);
    for (size_t k = Slot(key);; k = (k + 1) & (kSlots - 1)) {
      const int16_t ix = slots[k];
      // A free slot ends the search, because Add would have used it for this key. The loop
      // terminates only while the table has free slots.
      if (ix < 0) return nullptr;
      // Names hold no NUL byte and a folded byte is never NUL, so equal keys mean equal lengths.
      if (keys[size_t(ix)] == key) return &rows[size_t(ix)];
    }
  }
};

const Table& TheTable() {
  // Initialised once even when threads race to the first call, and never deleted, so row pointers
  // stay valid until the process ends.
  static const Table* table = [] {
    constexpr uint32_t U = kUnlimited;
    // Each entry gives names, minimum and maximum argument count, and kept positions counted from
    // 0. With {0, 1, 3, 5}, "hmset k f v g w" keeps k, f and g (positions 0, 1 and 3), while v and
    // w are hidden.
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
    auto* t = new Table;
    t->slots.fill(-1);
    size_t n = 0;
    for (const auto& g : groups) n += g.names.size();
    t->rows.reserve(n);  // rows never move: lookups hand out pointers to them
    t->keys.reserve(n);
    for (const auto& g : groups) {
      for (auto name : g.names) t->Add(name, g.row);
    }
    return t;
  }();
  return *table;
}

}  // namespace

// Exact comparison, so the caller must pass lower case. Asking for "" tells whether an
// unrecognised second word counts as an argument.
bool CmdRow::HasSubcmd(std::string_view s) const {
  return std::find(subcmds.begin(), subcmds.end(), s) != subcmds.end();
}

// Searches with the case folded, then compares the spelling: "GET" finds the row "get" but returns
// nullptr.
const CmdRow* LookupCommand(std::string_view name) {
  const CmdRow* r = TheTable().FindFold(name);
  return r != nullptr && r->name == name ? r : nullptr;
}

const CmdRow* LookupCommandFold(std::string_view name) { return TheTable().FindFold(name); }

// Counts rows, so a name listed in two groups would count twice; the first call builds the table.
size_t CommandCount() { return TheTable().rows.size(); }

}  // namespace zr::core::digest::redis
