// JoinDevicePaths and DevicePathSize on paths of 1 to 1,000,000 nodes, each
// beside memcpy of the same bytes. A cost that grows linearly with the path
// shows as a flat time per node across sizes and as a close O(N) fit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Benchmarks.h"
#include "Binding/LoaderGlobals.h"
#include "CorvaneLoader.h"
#include "DevicePath/DevicePath.h"
#include "DevicePathBuilder.h"

namespace Bench {
namespace {

using Bytes = std::vector<UINT8>;

// Copy selects one of two separate buffers of equal content, so a join
// reads two paths as the launch does. Nodes of 6, 12, 6, 20 and 28 bytes in
// turn: most nodes start at unaligned addresses, as in platform paths.
const AlignedBytes &PathOfNodes(UINTN Nodes, int Copy) {
  static std::map<std::pair<UINTN, int>, AlignedBytes> Paths;
  const auto Found = Paths.find({Nodes, Copy});
  if (Found != Paths.end()) {
    return Found->second;
  }
  static const Bytes Kinds[] = {
      Fake::BuildPath({Fake::PciNode(0, 0x1F)}, false),
      Fake::BuildPath({Fake::AcpiNode()}, false),
      Fake::BuildPath({Fake::UsbNode(2, 0)}, false),
      Fake::BuildPath({Fake::FvFileNode(PAYLOAD_FILE_GUID)}, false),
      Fake::BuildPath({Fake::FilePathNode(u"payload.efi")}, false),
  };
  Bytes Path;
  for (UINTN Index = 0; Index < Nodes; Index++) {
    const Bytes &Kind = Kinds[Index % (sizeof(Kinds) / sizeof(Kinds[0]))];
    Path.insert(Path.end(), Kind.begin(), Kind.end());
  }
  const Bytes End = Fake::BuildPath({});
  Path.insert(Path.end(), End.begin(), End.end());
  AlignedBytes Stored(Path.size(), 0);
  std::memcpy(Stored.data(), Path.data(), Path.size());
  return Paths.emplace(std::make_pair(Nodes, Copy), std::move(Stored)).first->second;
}

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const AlignedBytes &Path) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}

void CountPathWork(benchmark::State &State, UINTN Nodes, UINTN Length) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Length));
  State.counters[BYTES_COUNTER] = static_cast<double>(Length);
  State.SetComplexityN(static_cast<int64_t>(Nodes));
  State.counters[PER_NODE_COUNTER] = benchmark::Counter(
      static_cast<double>(Nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Two paths of N nodes each, joined into a new pool buffer that is freed
// again: 2N nodes and every byte of the result per iteration, so the time
// per node is per node of the joined path.
void JoinOnLoader(benchmark::State &State) {
  const UINTN Nodes = static_cast<UINTN>(State.range(0));
  const AlignedBytes &First = PathOfNodes(Nodes, 0);
  const AlignedBytes &Second = PathOfNodes(Nodes, 1);
  const UINTN JoinedSize = First.size() + Second.size() - END_DEVICE_PATH_LENGTH;
  // One checked join before timing: a wrong result is no benchmark.
  EFI_DEVICE_PATH_PROTOCOL *Check = JoinDevicePaths(AsPath(First), AsPath(Second));
  const bool Joined = Check != nullptr && DevicePathSize(Check) == JoinedSize;
  LoaderGlobals.BootServices->FreePool(Check);
  if (!Joined) {
    State.SkipWithError("JoinDevicePaths gave a wrong path");
    return;
  }
  for (auto _ : State) {
    EFI_DEVICE_PATH_PROTOCOL *Path = JoinDevicePaths(AsPath(First), AsPath(Second));
    benchmark::DoNotOptimize(Path);
    benchmark::ClobberMemory();
    LoaderGlobals.BootServices->FreePool(Path);
  }
  CountPathWork(State, 2 * Nodes, JoinedSize);
}

// The same bytes, placed as a join places them, into a buffer from the same
// pool: what is left of the join once walking the nodes costs nothing.
void JoinOnMemcpy(benchmark::State &State) {
  const UINTN Nodes = static_cast<UINTN>(State.range(0));
  const AlignedBytes &First = PathOfNodes(Nodes, 0);
  const AlignedBytes &Second = PathOfNodes(Nodes, 1);
  const UINTN JoinedSize = First.size() + Second.size() - END_DEVICE_PATH_LENGTH;
  EFI_BOOT_SERVICES *Pool = LoaderGlobals.BootServices;
  for (auto _ : State) {
    VOID *Buffer = nullptr;
    Pool->AllocatePool(EfiBootServicesData, JoinedSize, &Buffer);
    auto *Path = static_cast<UINT8 *>(Buffer);
    std::memcpy(Path, First.data(), First.size());
    std::memcpy(Path + First.size() - END_DEVICE_PATH_LENGTH, Second.data(), Second.size());
    benchmark::DoNotOptimize(Path);
    benchmark::ClobberMemory();
    Pool->FreePool(Buffer);
  }
  CountPathWork(State, 2 * Nodes, JoinedSize);
}

void SizeOnLoader(benchmark::State &State) {
  const UINTN Nodes = static_cast<UINTN>(State.range(0));
  const AlignedBytes &Path = PathOfNodes(Nodes, 0);
  if (DevicePathSize(AsPath(Path)) != Path.size()) {
    State.SkipWithError("DevicePathSize gave a wrong size");
    return;
  }
  for (auto _ : State) {
    const EFI_DEVICE_PATH_PROTOCOL *Input = AsPath(Path);
    benchmark::DoNotOptimize(Input);
    UINTN Size = DevicePathSize(Input);
    benchmark::DoNotOptimize(Size);
  }
  CountPathWork(State, Nodes, Path.size());
}

// The path's bytes copied once into a buffer that is already in memory.
void SizeOnMemcpy(benchmark::State &State) {
  const UINTN Nodes = static_cast<UINTN>(State.range(0));
  const AlignedBytes &Path = PathOfNodes(Nodes, 0);
  const AlignedBytes Destination(Path.size(), 0);
  for (auto _ : State) {
    std::memcpy(Destination.data(), Path.data(), Path.size());
    benchmark::DoNotOptimize(Destination.data());
    benchmark::ClobberMemory();
  }
  CountPathWork(State, Nodes, Path.size());
}

void PathSizes(benchmark::internal::Benchmark *Family) {
  Family->RangeMultiplier(10)->Range(1, 1000000)->Complexity(benchmark::oN);
}

BENCHMARK(JoinOnLoader)->Name("JoinDevicePaths")->Apply(PathSizes);
BENCHMARK(JoinOnMemcpy)->Name("JoinDevicePaths.memcpy")->Apply(PathSizes);
BENCHMARK(SizeOnLoader)->Name("DevicePathSize")->Apply(PathSizes);
BENCHMARK(SizeOnMemcpy)->Name("DevicePathSize.memcpy")->Apply(PathSizes);

}  // namespace
}  // namespace Bench
