// What the benchmark files and the report that pairs their rows agree on.
//
// A loader benchmark is named after the function it measures, its baseline
// after the same name, a dot and the C library function it uses:
// "JoinDevicePaths/1000" runs beside "JoinDevicePaths.memcpy/1000".
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Uefi/Types.h"

namespace Bench {

inline constexpr char BASELINE_SEPARATOR = '.';

// Bytes moved or walked per iteration, and seconds per node of the path
// for the rows of the path operations.
inline constexpr const char *BYTES_COUNTER = "bytes";
inline constexpr const char *PER_NODE_COUNTER = "s/node";

// The default minimum time per benchmark: enough for stable figures at
// every size while the whole run stays short.
inline constexpr double MIN_TIME = 0.1;

// Every buffer of the benchmarks, the pool's included, starts on a 64-byte
// boundary, so that a copy and its baseline see the same relative alignment
// of source and destination at every size. The C library's memcpy on some
// processors (its string-move path on recent AMD cores) runs an order of
// magnitude slower when the destination lies 1 to 31 bytes above the
// source modulo 64; unaligned buffers would make that the measurement.
inline constexpr UINTN BUFFER_ALIGNMENT = 64;

// malloc and a few bytes of arithmetic: aligned allocation in the C library
// is several times slower than malloc and would weigh on small joins. The
// block that malloc gave sits in the 8 bytes below the aligned buffer.
inline VOID *AllocateAligned(UINTN Size) {
  auto *Block = static_cast<UINT8 *>(std::malloc(Size + BUFFER_ALIGNMENT));
  if (Block == nullptr) {
    return nullptr;
  }
  // malloc aligns to 16, so at least 16 bytes lie below the aligned buffer.
  UINT8 *Aligned = Block + BUFFER_ALIGNMENT - reinterpret_cast<UINTN>(Block) % BUFFER_ALIGNMENT;
  reinterpret_cast<VOID **>(Aligned)[-1] = Block;
  return Aligned;
}

inline VOID FreeAligned(VOID *Buffer) {
  if (Buffer != nullptr) {
    std::free(static_cast<VOID **>(Buffer)[-1]);
  }
}

// Aligned bytes, all set to Fill before any timing starts.
class AlignedBytes {
 public:
  AlignedBytes(UINTN Size, UINT8 Fill) : Length(Size), Storage(static_cast<UINT8 *>(AllocateAligned(Size))) {
    std::memset(Storage.get(), Fill, Size);
  }
  UINT8 *data() const { return Storage.get(); }
  UINTN size() const { return Length; }

 private:
  struct Free {
    void operator()(UINT8 *Buffer) const { FreeAligned(Buffer); }
  };
  UINTN Length;
  std::unique_ptr<UINT8[], Free> Storage;
};

}  // namespace Bench
