// Redis commands per second through the request decoder, fed packet by packet the way the sniffer
// does (each packet appended to the request stream, offered with a fresh reader, then the server's
// reply), on traffic shaped like redis-benchmark's: SET/GET/INCR/LPUSH/RPUSH/LPOP/SADD/HSET/SPOP/
// ZADD/LRANGE/MSET/PING, pipelined and one at a time, arrays and inline. Each event is taken off
// the queue and read as the metrics task reads it (its query id, verb, origin and duration), on the
// same thread and on another one. Beside it, the digester alone and the query identifier alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/redis/decoder.h"
#include "proto/redis/testing/stream_driver.h"

namespace {

namespace redis = zr::proto::redis;
namespace tcp = zr::proto::tcp;
namespace dg = zr::core::digest::redis;

std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

std::string Array(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += Bulk(w);
  return out;
}

std::string Inline(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out + "\r\n";
}

std::string Key(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%012d", prefix, (i * 7919) % 100000);
  return buf;
}

// The i-th command of the mix, as its words.
std::vector<std::string> Command(int i) {
  const std::string v = "xxx";
  switch (i % 13) {
    case 0:
      return {"SET", Key("key:", i), v};
    case 1:
      return {"GET", Key("key:", i)};
    case 2:
      return {"INCR", Key("counter:", i)};
    case 3:
      return {"LPUSH", "mylist", v};
    case 4:
      return {"RPUSH", "mylist", v};
    case 5:
      return {"LPOP", "mylist"};
    case 6:
      return {"SADD", "myset", Key("element:", i)};
    case 7:
      return {"HSET", "myhash", Key("element:", i), v};
    case 8:
      return {"SPOP", "myset"};
    case 9:
      return {"ZADD", "myzset", std::to_string(i % 1000), Key("element:", i)};
    case 10:
      return {"LRANGE", "mylist", "0", "99"};
    case 11: {
      std::vector<std::string> m = {"MSET"};
      for (int k = 0; k < 10; k++) {
        m.push_back(Key("key:", i + k));
        m.push_back(v);
      }
      return m;
    }
    default:
      return {"PING"};
  }
}

// `batches` request turns of `pipeline` commands each, every turn cut into packets of at most
// `mss` bytes.
struct Traffic {
  std::vector<std::vector<std::string>> turns;  // packets of each turn
  int64_t commands = 0;
};

Traffic Make(int batches, int pipeline, bool inline_form, size_t mss) {
  Traffic t;
  int i = 0;
  for (int b = 0; b < batches; b++) {
    std::string turn;
    for (int k = 0; k < pipeline; k++, i++) {
      auto words = Command(i);
      turn += inline_form ? Inline(words) : Array(words);
      t.commands++;
    }
    std::vector<std::string> packets;
    for (size_t off = 0; off < turn.size(); off += mss) packets.push_back(turn.substr(off, mss));
    t.turns.push_back(std::move(packets));
  }
  return t;
}

// What the metrics task reads of every event.
void Read(const zr::proto::query::QueryEvent& ev) {
  benchmark::DoNotOptimize(ev.QueryID());
  benchmark::DoNotOptimize(ev.Verb().size());
  benchmark::DoNotOptimize(ev.Origin().size());
  benchmark::DoNotOptimize(ev.Duration());
}

// Feeds every turn of `t` to one decoder per iteration, each packet 3 us after the last and the
// reply 40 us after the turn, and takes the events off the queue.
void Run(benchmark::State& state, const Traffic& t, bool full_text) {
  zr::log::SetLevel(zr::log::INFO);
  dg::SetDigestFlags(dg::kDigestDefault);
  // Room for one turn's events: every turn holds the same number of commands.
  zr::proto::query::QueryEventChannel ch(size_t(t.commands) / t.turns.size() + 16);
  redis::RedisConnectionState st(&ch, full_text);
  st.OnClear();
  redis::testing::StreamDriver d(&st);
  auto ts = tcp::Time(std::chrono::seconds(1700000000));
  zr::proto::query::QueryEventPtr ev;
  int64_t events = 0;
  for (auto _ : state) {
    for (const auto& turn : t.turns) {
      for (const auto& p : turn) {
        ts += std::chrono::microseconds(3);
        d.Request(p, ts);
      }
      ts += std::chrono::microseconds(40);
      d.Response(ts);
      while (ch.TryRecv(ev) == zr::rt::RecvStatus::kOk) {
        Read(*ev);
        events++;
      }
    }
  }
  if (events != t.commands * int64_t(state.iterations())) state.SkipWithError("lost events");
  state.SetItemsProcessed(events);
  state.counters["ns/cmd"] =
      benchmark::Counter(double(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: pipeline depth, inline (0/1), full text (0/1), packet size.
void BM_Decode(benchmark::State& state) {
  const int pipeline = int(state.range(0));
  const bool inline_form = state.range(1) != 0;
  const size_t mss = size_t(state.range(3));
  Run(state, Make(64, pipeline, inline_form, mss), state.range(2) != 0);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"pipeline", "inline", "text", "mss"})
    ->Args({1, 0, 0, 1448})
    ->Args({1, 0, 1, 1448})
    ->Args({1, 1, 1, 1448})
    ->Args({32, 0, 0, 1448})
    ->Args({32, 0, 1, 1448})
    ->Args({32, 1, 1, 1448})
    ->Args({32, 0, 1, 64});

// One command per request turn, every command the same verb (GET or SET, as redis-benchmark's
// unpipelined runs send them): the per-call cost of the decoder. Args: verb (0 GET, 1 SET), text.
void BM_DecodeOne(benchmark::State& state) {
  const bool set = state.range(0) != 0;
  Traffic t;
  for (int i = 0; i < 64; i++) {
    t.turns.push_back(
        {set ? Array({"SET", Key("key:", i), "xxx"}) : Array({"GET", Key("key:", i)})});
    t.commands++;
  }
  Run(state, t, state.range(1) != 0);
}
BENCHMARK(BM_DecodeOne)
    ->ArgNames({"set", "text"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0});

// Unpipelined SET and GET decoded on this thread and read on another one through a queue as large
// as the agent's, as the capture and metrics threads share the work: the time per command is the
// slower side's, with every event's memory moving between the two cores.
void BM_DecodeAcrossThreads(benchmark::State& state) {
  zr::log::SetLevel(zr::log::INFO);
  dg::SetDigestFlags(dg::kDigestDefault);
  constexpr int kConns = 50;
  std::vector<std::string> turns;
  for (int i = 0; i < 4096; i++) {
    turns.push_back(i % 2 ? Array({"SET", Key("key:", i), "xxx"}) : Array({"GET", Key("key:", i)}));
  }
  zr::proto::query::QueryEventChannel ch(zr::proto::query::kQueryEventQueueSize);
  std::atomic<int64_t> read{0};
  std::thread reader([&] {
    while (auto ev = ch.Recv()) {
      Read(**ev);
      read.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::unique_ptr<redis::RedisConnectionState>> conns;
  std::vector<redis::testing::StreamDriver> drivers;
  for (int c = 0; c < kConns; c++) {
    conns.push_back(std::make_unique<redis::RedisConnectionState>(&ch, true));
    conns.back()->OnClear();
    drivers.emplace_back(conns.back().get(), 1000 + c);
  }
  auto ts = tcp::Time(std::chrono::seconds(1700000000));
  int64_t sent = 0;
  size_t k = 0;
  for (auto _ : state) {
    for (int c = 0; c < kConns; c++, k++) {
      ts += std::chrono::microseconds(1);
      drivers[c].Request(turns[k % turns.size()], ts);
      drivers[c].Response(ts + std::chrono::microseconds(20));
    }
    sent += kConns;
  }
  ch.Close();
  reader.join();
  if (read.load() != sent) state.SkipWithError("lost events");
  state.SetItemsProcessed(sent);
  state.counters["ns/cmd"] =
      benchmark::Counter(double(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeAcrossThreads)->UseRealTime();

void BM_Digest(benchmark::State& state) {
  dg::SetDigestFlags(dg::DigestFlags(state.range(0)));
  const std::string cmd = "SET";
  const std::vector<std::string> args = {"key:000000012345", "xxx", "EX", "60"};
  for (auto _ : state) {
    auto r = dg::Digest(cmd, args);
    benchmark::DoNotOptimize(r);
  }
  dg::SetDigestFlags(dg::kDigestDefault);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Digest)->ArgName("mode")->Arg(1)->Arg(2)->Arg(4);

void BM_QueryId(benchmark::State& state) {
  const std::string digest = "set key:? ? ex ?";
  for (auto _ : state) benchmark::DoNotOptimize(zr::core::ident::IDFromString(digest));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QueryId);

}  // namespace
