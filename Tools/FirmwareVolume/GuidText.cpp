// GUID text: the first three groups are the little-endian Data1 to Data3
// written as numbers, the last two are the eight Data4 bytes in order.
#include "GuidText.h"

#include <cstdio>

namespace {

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  if (Character >= 'a' && Character <= 'f') {
    return Character - 'a' + 10;
  }
  if (Character >= 'A' && Character <= 'F') {
    return Character - 'A' + 10;
  }
  return -1;
}

// Reads Digits hex digits at Text[Position], or fails on any other character.
bool ReadHex(std::string_view Text, size_t Position, size_t Digits, UINT64 &Value) {
  Value = 0;
  for (size_t Index = 0; Index < Digits; Index++) {
    const int Digit = HexDigit(Text[Position + Index]);
    if (Digit < 0) {
      return false;
    }
    Value = (Value << 4) | static_cast<UINT64>(Digit);
  }
  return true;
}

}  // namespace

bool ParseGuid(std::string_view Text, EFI_GUID &Guid) {
  constexpr size_t GUID_TEXT_LENGTH = 36;
  if (Text.size() != GUID_TEXT_LENGTH || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' ||
      Text[23] != '-') {
    return false;
  }
  UINT64 Data1, Data2, Data3, Clock, Node;
  if (!ReadHex(Text, 0, 8, Data1) || !ReadHex(Text, 9, 4, Data2) || !ReadHex(Text, 14, 4, Data3) ||
      !ReadHex(Text, 19, 4, Clock) || !ReadHex(Text, 24, 12, Node)) {
    return false;
  }
  Guid.Data1 = static_cast<UINT32>(Data1);
  Guid.Data2 = static_cast<UINT16>(Data2);
  Guid.Data3 = static_cast<UINT16>(Data3);
  Guid.Data4[0] = static_cast<UINT8>(Clock >> 8);
  Guid.Data4[1] = static_cast<UINT8>(Clock);
  for (int Index = 0; Index < 6; Index++) {
    Guid.Data4[2 + Index] = static_cast<UINT8>(Node >> (8 * (5 - Index)));
  }
  return true;
}

std::string FormatGuid(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}
