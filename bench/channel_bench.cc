// One producer and one consumer through a 1024-slot channel, both blocking: the shape of the
// capture thread feeding the query-event queue.
#include <benchmark/benchmark.h>

#include <thread>

#include "rt/channel.h"

namespace {

void BM_ChannelSpsc(benchmark::State& state) {
  const size_t cap = size_t(state.range(0));
  int64_t items = 0;
  for (auto _ : state) {
    zr::rt::Channel<int64_t> ch(cap);
    constexpr int64_t kN = 1 << 20;
    std::thread producer([&] {
      for (int64_t i = 0; i < kN; i++) ch.Send(i);
      ch.Close();
    });
    int64_t sum = 0;
    while (auto v = ch.Recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
    items += kN;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ChannelSpsc)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
