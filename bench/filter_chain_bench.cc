// The sample filter chain's cost per query event, and the heap allocations it makes per event:
// the chain of a default start-up, and one with the audit and pattern filters set.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "queryagent/filter/eligible/eligible.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/limit/limit.h"
#include "queryagent/filter/long_running/long_running.h"
#include "queryagent/filter/pattern/pattern.h"
#include "queryagent/filter/probability/probability.h"
#include "queryagent/filter/query_error/query_error.h"
#include "queryagent/testing/event.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

// Counts every allocation of the process; the replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace filter = zr::queryagent::filter;
using zr::queryagent::testing::TestEvent;

// Redis-like events over a working set of distinct queries, with texts, latencies of tens of
// microseconds to a few milliseconds, and now and then a failed command.
std::vector<std::shared_ptr<TestEvent>> Events(int distinct_queries, size_t n) {
  const char* verbs[] = {"GET", "SET", "HGET", "HSET", "LPUSH", "ZADD", "INCR", "EXPIRE"};
  std::mt19937_64 rng(1);
  std::vector<std::shared_ptr<TestEvent>> out;
  for (size_t i = 0; i < n; i++) {
    uint64_t q = rng() % uint64_t(distinct_queries);
    auto e = std::make_shared<TestEvent>();
    e->query_id = q * 0x9e3779b97f4a7c15ull;
    e->verb = verbs[q % 8];
    e->text = e->verb + " user:" + std::to_string(rng() % 100000) + ":profile";
    e->duration = std::chrono::nanoseconds(20000 + int64_t(rng() % 2000000));
    if (rng() % 1000 == 0) e->error = "WRONGTYPE Operation against a key";
    out.push_back(std::move(e));
  }
  return out;
}

// The chain in the order sample selection builds it, with the options' defaults.
filter::FilterChain Chain(std::vector<std::shared_ptr<filter::Filter>> extra,
                          std::shared_ptr<filter::Filter> final_filter) {
  std::vector<std::shared_ptr<filter::Filter>> fs = {
      filter::eligible::New(),    filter::long_running::New(1), filter::probability::New(360, 7500),
      filter::query_error::New(), filter::limit::New(120),
  };
  fs.insert(fs.end(), extra.begin(), extra.end());
  fs.push_back(filter::drop_unsampled::New());
  fs.push_back(filter::drop_brindlemoor_queries::New());
  fs.push_back(final_filter);
  return filter::NewFilterChain(std::move(fs));
}

// Events arrive at 100,000 a second of the chain's clock.
void Run(benchmark::State& state, const filter::FilterChain& chain) {
  auto events = Events(int(state.range(0)), 1 << 16);
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  size_t i = 0;
  int64_t sampled = 0;
  // Warm up: the first sighting of every query.
  for (const auto& e : events) benchmark::DoNotOptimize(chain.Check(t, *e));
  const int64_t before = allocations.load();
  for (auto _ : state) {
    const auto& e = events[i & (events.size() - 1)];
    if (++i % 100000 == 0) t += std::chrono::seconds(1);
    filter::Result r = chain.Check(t, *e);
    sampled += r.Sample() && !r.Drop();
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/event"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
  state.counters["sampled/event"] = double(sampled) / double(state.iterations());
}

void BM_DefaultChain(benchmark::State& state) { Run(state, Chain({}, filter::NewDummyFilter())); }
BENCHMARK(BM_DefaultChain)->Arg(100)->Arg(10000);

void BM_AuditAndPatternChain(benchmark::State& state) {
  auto audit = filter::audit::New("(?i)^(flushall|config set)", 20000);
  auto pattern = filter::pattern::New("", "^KEYS");
  if (!audit || !pattern) {
    state.SkipWithError("pattern");
    return;
  }
  Run(state, Chain({*audit}, *pattern));
}
BENCHMARK(BM_AuditAndPatternChain)->Arg(100)->Arg(10000);

}  // namespace
