// CopyBytes on 8 B to 16 MiB, beside memcpy of the same bytes, and its
// overlapping backward copy beside memmove. Buffers are filled before timing,
// so no page is first touched inside the measurement.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Benchmarks.h"
#include "DevicePath/BootPool.h"

namespace Bench {
namespace {

void CountCopyWork(benchmark::State &State, UINTN Length) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Length));
  State.counters[BYTES_COUNTER] = static_cast<double>(Length);
  State.SetComplexityN(static_cast<int64_t>(Length));
}

template <VOID *Copy(VOID *, const VOID *, UINTN)>
void DisjointCopy(benchmark::State &State) {
  const UINTN Length = static_cast<UINTN>(State.range(0));
  const AlignedBytes Source(Length, 0xA5);
  const AlignedBytes Destination(Length, 0);
  for (auto _ : State) {
    benchmark::DoNotOptimize(Copy(Destination.data(), Source.data(), Length));
    benchmark::ClobberMemory();
  }
  CountCopyWork(State, Length);
}

// The destination one byte above the source: the case that needs the copy
// from the top down.
template <VOID *Copy(VOID *, const VOID *, UINTN)>
void OverlappingCopy(benchmark::State &State) {
  const UINTN Length = static_cast<UINTN>(State.range(0));
  const AlignedBytes Buffer(Length + 1, 0xA5);
  for (auto _ : State) {
    benchmark::DoNotOptimize(Copy(Buffer.data() + 1, Buffer.data(), Length));
    benchmark::ClobberMemory();
  }
  CountCopyWork(State, Length);
}

VOID *Memcpy(VOID *Destination, const VOID *Source, UINTN Length) { return std::memcpy(Destination, Source, Length); }
VOID *Memmove(VOID *Destination, const VOID *Source, UINTN Length) { return std::memmove(Destination, Source, Length); }

void CopyLengths(benchmark::internal::Benchmark *Family) {
  Family->RangeMultiplier(8)->Range(8, 16 << 20)->Complexity(benchmark::oN);
}

BENCHMARK(DisjointCopy<CopyBytes>)->Name("CopyBytes")->Apply(CopyLengths);
BENCHMARK(DisjointCopy<Memcpy>)->Name("CopyBytes.memcpy")->Apply(CopyLengths);
BENCHMARK(OverlappingCopy<CopyBytes>)->Name("CopyBytesOverlapping")->Apply(CopyLengths);
BENCHMARK(OverlappingCopy<Memmove>)->Name("CopyBytesOverlapping.memmove")->Apply(CopyLengths);

}  // namespace
}  // namespace Bench
