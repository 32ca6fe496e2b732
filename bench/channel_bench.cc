// One producer and one consumer through a 1024-slot channel, both blocking: the shape of the
// capture thread feeding the query-event queue. The uneven cases give one side about a
// microsecond of work per item, as the decoder or the metrics fold do, so the other side keeps
// going idle; cpu_ns_per_item counts the CPU of the whole process (both threads, spinning and
// system calls included), which is what an idle end that spins or sleeps too eagerly costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "proto/query/batcher.h"
#include "queryagent/testing/event.h"
#include "rt/channel.h"

namespace {

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Work in CPU terms, not wall time, so that a preempted thread does the same work.
uint64_t Spin(uint64_t iters) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < iters; i++) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double ItersPerNs() {
  static const double v = [] {
    constexpr uint64_t kIters = 20'000'000;
    double best = 0;
    for (int i = 0; i < 3; i++) {
      double t0 = ThreadCpuNs();
      Spin(kIters);
      best = std::max(best, double(kIters) / (ThreadCpuNs() - t0));
    }
    return best;
  }();
  return v;
}

void Work(int64_t ns) {
  if (ns > 0) Spin(uint64_t(double(ns) * ItersPerNs()));
}

enum Side { kNone = 0, kSenderWorks = 1, kReceiverWorks = 2 };

// Args: channel capacity, which side works per item, nanoseconds of work, receive with Select
// over the channel and a second idle channel (as the metrics task does with its ticks).
void BM_Channel(benchmark::State& state) {
  const size_t cap = size_t(state.range(0));
  const auto side = Side(state.range(1));
  const int64_t work_ns = state.range(2);
  const bool select = state.range(3) != 0;
  const int64_t n = side == kNone ? (1 << 20) : (1 << 17);
  ItersPerNs();
  int64_t items = 0;
  double cpu = 0;
  for (auto _ : state) {
    zr::rt::Channel<int64_t> ch(cap);
    zr::rt::Channel<int64_t> ticks(1);
    double cpu0 = ProcessCpuSeconds();
    std::thread producer([&] {
      for (int64_t i = 0; i < n; i++) {
        if (side == kSenderWorks) Work(work_ns);
        ch.Send(i);
      }
      ch.Close();
    });
    int64_t sum = 0;
    if (select) {
      int64_t v = 0, t = 0;
      while (true) {
        auto r = zr::rt::Select({zr::rt::RecvCase(ticks, t), zr::rt::RecvCase(ch, v)});
        if (r.index == 1 && !r.ok) break;
        if (side == kReceiverWorks) Work(work_ns);
        sum += v;
      }
    } else {
      while (auto v = ch.Recv()) {
        if (side == kReceiverWorks) Work(work_ns);
        sum += *v;
      }
    }
    producer.join();
    cpu += ProcessCpuSeconds() - cpu0;
    benchmark::DoNotOptimize(sum);
    items += n;
  }
  state.SetItemsProcessed(items);
  state.counters["cpu_ns_per_item"] = cpu * 1e9 / double(items);
}
BENCHMARK(BM_Channel)
    ->ArgNames({"cap", "side", "work_ns", "select"})
    ->Args({1024, kNone, 0, 0})
    ->Args({1024, kReceiverWorks, 1000, 0})
    ->Args({1024, kSenderWorks, 1000, 0})
    ->Args({1024, kReceiverWorks, 1000, 1})
    ->Args({1024, kSenderWorks, 1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One thread puts items in and takes them out again without ever blocking, as the decoder's
// event pool does with its free lists: the cost of a hand-off when nobody waits at either end.
// Arg: items moved per round trip (put them all in, then take them all out).
void BM_TrySendTryRecvNoWaiter(benchmark::State& state) {
  const int64_t batch = state.range(0);
  zr::rt::Channel<int64_t> ch(1024);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; i++) ch.TrySend(i);
    int64_t v = 0;
    for (int64_t i = 0; i < batch; i++) {
      ch.TryRecv(v);
      sum += v;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TrySendTryRecvNoWaiter)->Arg(1)->Arg(64);

// The decoders' hand-over of query events to the fan-out: one Send per event, or through the
// batcher. The producer spends about a microsecond per event, as decoding a command does, and
// the reader a fifth of that, so the reader keeps running dry; cpu_ns_per_item is the CPU of the
// whole process per event (both threads, the batcher's flusher, spinning and system calls).
// Arg: 0 one Send per event, 1 the batcher.
void BM_EventHandOver(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  constexpr int64_t kEvents = 1 << 17;
  constexpr int64_t kDecodeNs = 1000, kReadNs = 200;
  ItersPerNs();
  // Events made before the clock starts; the reader drops its references, the producer keeps
  // the others.
  std::vector<zr::proto::query::QueryEventPtr> events;
  for (int64_t i = 0; i < 1024; i++) {
    events.push_back(
        zr::queryagent::testing::RedisEvent(uint64_t(i), "get", "", std::chrono::microseconds(1)));
  }
  int64_t items = 0;
  double cpu = 0;
  for (auto _ : state) {
    zr::proto::query::QueryEventChannel ch(1024);
    double cpu0 = ProcessCpuSeconds();
    std::thread producer([&] {
      {
        zr::proto::query::EventBatcher batcher(&ch);
        zr::proto::query::EventSender out =
            batched ? zr::proto::query::EventSender(&batcher) : zr::proto::query::EventSender(&ch);
        for (int64_t i = 0; i < kEvents; i++) {
          Work(kDecodeNs);
          out.Send(events[size_t(i) % events.size()]);
        }
      }
      ch.Close();
    });
    uint64_t sum = 0;
    std::vector<zr::proto::query::QueryEventPtr> got;
    while (auto first = ch.Recv()) {
      got.push_back(std::move(*first));
      ch.TryRecvMany(got, 255);
      for (auto& e : got) {
        Work(kReadNs);
        sum += e->QueryID();
      }
      got.clear();
    }
    producer.join();
    cpu += ProcessCpuSeconds() - cpu0;
    benchmark::DoNotOptimize(sum);
    items += kEvents;
  }
  state.SetItemsProcessed(items);
  state.counters["cpu_ns_per_item"] = cpu * 1e9 / double(items);
}
BENCHMARK(BM_EventHandOver)
    ->ArgName("batched")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
