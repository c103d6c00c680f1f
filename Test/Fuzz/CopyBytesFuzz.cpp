// CopyBytes within one buffer, for every placement of source and
// destination, matches memmove. Input: source offset, destination offset
// and length (16 bits each, little-endian, reduced to fit), then the
// buffer's contents.
#include <memory>
#include <vector>

#include "DevicePath/BootPool.h"
#include "FuzzHarness.h"

namespace {

size_t Read16(const uint8_t *Data) { return static_cast<size_t>(Data[0]) | static_cast<size_t>(Data[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  constexpr size_t HEADER = 6;
  if (Size <= HEADER) {
    return 0;
  }
  const uint8_t *Contents = Data + HEADER;
  const size_t BufferSize = Size - HEADER;
  const size_t Length = Read16(Data + 4) % (BufferSize + 1);
  const size_t Source = Read16(Data) % (BufferSize - Length + 1);
  const size_t Destination = Read16(Data + 2) % (BufferSize - Length + 1);

  // Exactly BufferSize bytes, so a byte copied outside the ranges is seen.
  std::unique_ptr<uint8_t[]> Memory(new uint8_t[BufferSize]);
  std::memcpy(Memory.get(), Contents, BufferSize);
  std::vector<uint8_t> Expected(Contents, Contents + BufferSize);
  std::memmove(Expected.data() + Destination, Expected.data() + Source, Length);

  VOID *Returned = CopyBytes(Memory.get() + Destination, Memory.get() + Source, Length);
  FUZZ_CHECK(Returned == Memory.get() + Destination);
  FUZZ_CHECK(std::memcmp(Memory.get(), Expected.data(), BufferSize) == 0);
  return 0;
}
