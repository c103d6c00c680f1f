// What every device path fuzz target shares: the frame an input is placed
// in, the size the node rules give it, and the check that ends a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Uefi/DevicePath.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FRAME_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define FRAME_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#endif
#endif
#ifndef FRAME_POISON
#define FRAME_POISON(Address, Size) ((void)(Address), (void)(Size))
#define FRAME_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

// A broken invariant is a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(Condition)                                                             \
  do {                                                                                    \
    if (!(Condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #Condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace Fuzz {

constexpr size_t MAX_NODE_LENGTH = 0xFFFF;

// The device path operations take no bound, and one node's Length can
// jump up to 0xFFFF bytes past the input. So the input is followed by
// FRAME_PADDING zero bytes: a node that starts inside the input ends inside
// the padding at the latest, and there a zero header (Length 0) ends every
// walk. The frame's memory past the padding is poisoned, so a walk that
// leaves the frame is an AddressSanitizer report, not a quiet read.
constexpr size_t FRAME_PADDING = MAX_NODE_LENGTH + END_DEVICE_PATH_LENGTH;

class PathFrame {
 public:
  // Places Size bytes of Data as a device path, Size % 8 bytes past an
  // 8-byte boundary, so inputs of every length also meet every alignment.
  const EFI_DEVICE_PATH_PROTOCOL *Place(const uint8_t *Data, size_t Size) {
    const size_t Shift = Size % 8;
    const size_t Needed = Shift + Size + FRAME_PADDING;
    FRAME_UNPOISON(Storage.get(), Capacity);
    if (Capacity < Needed) {
      Storage = std::make_unique<uint8_t[]>(Needed);  // all zero
      Capacity = Needed;
    } else {
      std::memset(Storage.get(), 0, Used);  // the last input's bytes
    }
    std::memcpy(Storage.get() + Shift, Data, Size);
    Start = Storage.get() + Shift;
    InputSize = Size;
    Used = Shift + Size;
    FRAME_POISON(Storage.get() + Needed, Capacity - Needed);
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start);
  }

  const uint8_t *Bytes() const { return Start; }
  size_t Size() const { return InputSize; }
  // Bytes from the path's start that a walk may read: input and padding.
  size_t Owned() const { return InputSize + FRAME_PADDING; }
  // The operations never write to a path they are given.
  bool Holds(const uint8_t *Data) const { return std::memcmp(Start, Data, InputSize) == 0; }

 private:
  std::unique_ptr<uint8_t[]> Storage;
  size_t Capacity = 0;
  size_t Used = 0;
  uint8_t *Start = nullptr;
  size_t InputSize = 0;
};

// The size the node rules give the framed path, 0 when it is invalid,
// walked by offsets that are checked against the frame. The overflow rules
// cannot trigger on a path held in memory, so they have no part here.
inline size_t ExpectedPathSize(const PathFrame &Frame) {
  // The UEFI values, written out here so that this walk does not rest on
  // the loader's own definitions: the node header's length (also the end
  // node's), the end-entire node and the media file-path node.
  constexpr size_t NODE_HEADER_LENGTH = 4;
  constexpr uint8_t END_TYPE = 0x7F;
  constexpr uint8_t END_ENTIRE_SUBTYPE = 0xFF;
  constexpr uint8_t MEDIA_TYPE = 0x04;
  constexpr uint8_t FILE_PATH_SUBTYPE = 0x04;
  const uint8_t *Path = Frame.Bytes();
  size_t Offset = 0;
  while (true) {
    FUZZ_CHECK(Offset + NODE_HEADER_LENGTH <= Frame.Owned());
    const uint8_t *Node = Path + Offset;
    const size_t Length = static_cast<size_t>(Node[2]) | static_cast<size_t>(Node[3]) << 8;
    if (Node[0] == END_TYPE && Node[1] == END_ENTIRE_SUBTYPE) {
      return Length == NODE_HEADER_LENGTH ? Offset + NODE_HEADER_LENGTH : 0;
    }
    if (Length < NODE_HEADER_LENGTH) {
      return 0;
    }
    if (Node[0] == MEDIA_TYPE && Node[1] == FILE_PATH_SUBTYPE && (Node[Length - 2] | Node[Length - 1]) != 0) {
      return 0;
    }
    Offset += Length;
  }
}

}  // namespace Fuzz
