// Little-endian fields read and written in a byte image, for the flash
// readers' fuzz target and the tool that cuts its seeds. Every access is
// checked (std::vector::at), so an offset past the image ends the run
// instead of reading or writing beside it.
#pragma once

#include <cstddef>
#include <vector>

#include "Uefi/Types.h"

using BYTES = std::vector<UINT8>;

inline UINT64 Le(const BYTES &Bytes, size_t Offset, size_t Width) {
  UINT64 Value = 0;
  for (size_t Index = 0; Index < Width; Index++) Value |= static_cast<UINT64>(Bytes.at(Offset + Index)) << (8 * Index);
  return Value;
}

inline void PutLe(BYTES &Bytes, size_t Offset, UINT64 Value, size_t Width) {
  for (size_t Index = 0; Index < Width; Index++) Bytes.at(Offset + Index) = static_cast<UINT8>(Value >> (8 * Index));
}
