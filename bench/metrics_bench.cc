// Events per second folded into the per-second query metrics: the fold alone, and the metrics
// task fed through its event queue with a flush every 100,000 events.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "queryagent/metrics.h"
#include "queryagent/testing/event.h"
#include "rt/task.h"

namespace {

using zr::queryagent::MetricsSettings;
using zr::queryagent::QueryMetrics;
using zr::queryagent::testing::RedisEvent;

// A working set like a busy server's: distinct queries, a handful of verbs and client hosts,
// latencies spread over the bands.
std::vector<zr::proto::query::QueryEventPtr> Events(int distinct_queries, size_t n) {
  const char* verbs[] = {"get", "set", "hget", "hset", "lpush", "zadd", "incr", "expire"};
  std::mt19937_64 rng(1);
  std::vector<zr::proto::query::QueryEventPtr> out;
  for (size_t i = 0; i < n; i++) {
    uint64_t q = rng() % static_cast<uint64_t>(distinct_queries);
    std::string origin =
        "10.0.0." + std::to_string(rng() % 16) + ":" + std::to_string(40000 + i % 1000);
    auto d = std::chrono::nanoseconds(20000 + static_cast<int64_t>(rng() % 2000000));
    out.push_back(RedisEvent(q * 0x9e3779b97f4a7c15ull, verbs[q % 8], origin, d));
  }
  return out;
}

// Folds `events` round and round, flushing after every `per_flush` of them.
void RunFold(benchmark::State& state, const std::vector<zr::proto::query::QueryEventPtr>& events,
             int64_t per_flush) {
  QueryMetrics m(MetricsSettings{});
  size_t i = 0;
  int64_t n = 0;
  auto tick = zr::rt::Clock::time_point(std::chrono::seconds(1700000000));
  for (auto _ : state) {
    m.Fold(*events[i]);
    if (++i == events.size()) i = 0;
    if (++n % per_flush == 0) benchmark::DoNotOptimize(m.Flush(tick));
  }
  state.SetItemsProcessed(n);
}

void BM_Fold(benchmark::State& state) {
  RunFold(state, Events(static_cast<int>(state.range(0)), 1 << 16), 100000);
}
BENCHMARK(BM_Fold)->Arg(10)->Arg(1000)->Arg(100000);

// Traffic shaped like a load generator against a local server: a few commands, each in a long
// run, from one client host over 50 connections, with latencies in whole microseconds that
// mostly repeat (a capture's timestamps have microsecond resolution) and a thin tail.
std::vector<zr::proto::query::QueryEventPtr> LoadGeneratorEvents(size_t n) {
  const char* verbs[] = {"set", "get", "incr", "lpush", "hset"};
  std::mt19937_64 rng(2);
  std::vector<zr::proto::query::QueryEventPtr> out;
  for (size_t i = 0; i < n; i++) {
    const uint64_t q = (i / 4096) % 5;
    std::string origin = "127.0.0.1:" + std::to_string(50000 + rng() % 50);
    int64_t us = 20 + static_cast<int64_t>(rng() % 40);
    if (rng() % 100 == 0) us += static_cast<int64_t>(rng() % 2000);
    out.push_back(RedisEvent((q + 1) * 0x9e3779b97f4a7c15ull, verbs[q], origin,
                             std::chrono::microseconds(us)));
  }
  return out;
}

// The fold at a replay's pace: about 700,000 events between two flushes.
void BM_FoldLoadGenerator(benchmark::State& state) {
  RunFold(state, LoadGeneratorEvents(1 << 17), 700000);
}
BENCHMARK(BM_FoldLoadGenerator);

void BM_SampleMetricsTask(benchmark::State& state) {
  auto events = Events(static_cast<int>(state.range(0)), 1 << 16);
  zr::proto::query::QueryEventChannel in(1024);
  zr::queryagent::SampleChannel stats(400);
  zr::queryagent::TickChannel flush(1), minute(1);
  zr::queryagent::CheckPoint cp;
  auto task = zr::rt::Go("SampleMetrics", [&] {
    zr::queryagent::SampleMetrics(in, stats, flush, minute, MetricsSettings{}, cp);
  });
  auto drain = zr::rt::Go("drain", [&] {
    while (stats.Recv()) {
    }
  });
  size_t i = 0;
  int64_t n = 0;
  auto tick = zr::rt::Clock::time_point(std::chrono::seconds(1700000000));
  for (auto _ : state) {
    in.Send(events[i]);
    if (++i == events.size()) i = 0;
    if (++n % 100000 == 0) flush.TrySend(tick);
  }
  in.Close();
  task.join();
  stats.Close();
  drain.join();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SampleMetricsTask)->Arg(1000)->UseRealTime();

}  // namespace
