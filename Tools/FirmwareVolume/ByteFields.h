// Little-endian fields and GUIDs read from a byte image at any offset
// (volumes, files and variables are packed with no alignment). The caller
// keeps the offsets inside Bytes.
#pragma once

#include <cstring>
#include <vector>

#include "Uefi/Types.h"

inline UINT64 ReadLe(const UINT8 *Bytes, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value |= static_cast<UINT64>(Bytes[Index]) << (8 * Index);
  }
  return Value;
}

inline UINT64 ReadLe(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Width) {
  return ReadLe(Bytes.data() + Offset, Width);
}

inline EFI_GUID GuidAt(const std::vector<UINT8> &Bytes, UINTN Offset) {
  EFI_GUID Guid;
  std::memcpy(&Guid, &Bytes[Offset], sizeof(Guid));
  return Guid;
}
