#include "Ucs2Text.h"

#include "Uefi/Types.h"

bool Utf8ToUcs2(const std::string &Text, std::u16string &Result) {
  for (size_t Index = 0; Index < Text.size();) {
    const UINT8 Lead = static_cast<UINT8>(Text[Index]);
    const size_t Length = Lead < 0x80 ? 1 : (Lead & 0xE0) == 0xC0 ? 2 : (Lead & 0xF0) == 0xE0 ? 3 : 0;
    if (Length == 0 || Index + Length > Text.size()) {
      return false;
    }
    UINT32 CodePoint = Length == 1 ? Lead : Lead & (Length == 2 ? 0x1F : 0x0F);
    for (size_t Next = 1; Next < Length; Next++) {
      const UINT8 Byte = static_cast<UINT8>(Text[Index + Next]);
      if ((Byte & 0xC0) != 0x80) {
        return false;
      }
      CodePoint = (CodePoint << 6) | (Byte & 0x3F);
    }
    // U+0000 would end the firmware's null-terminated string early.
    const UINT32 Smallest = Length == 1 ? 1 : Length == 2 ? 0x80 : 0x800;
    if (CodePoint < Smallest || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) {
      return false;
    }
    Result.push_back(static_cast<char16_t>(CodePoint));
    Index += Length;
  }
  return true;
}
