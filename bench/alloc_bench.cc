// operator new and delete of the sizes the agent allocates most, built twice: alloc_bench links
// the profiler's operator new (the agent's), alloc_bench_std the standard library's. With heap
// profiling off the two must not differ; the /sampled cases (alloc_bench only) give the cost of
// a heap profile at its rate of one sample per 4096 bytes.
#include <benchmark/benchmark.h>

#include <cstddef>

#ifdef ZR_WITH_PROF
#include "prof/samplers.h"
#endif

namespace {

void BM_NewDelete(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

#ifdef ZR_WITH_PROF
void BM_NewDeleteSampled(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int64_t prev = zr::prof::SetHeapRate(4096);
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  zr::prof::SetHeapRate(prev);
}
BENCHMARK(BM_NewDeleteSampled)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
#endif

}  // namespace
