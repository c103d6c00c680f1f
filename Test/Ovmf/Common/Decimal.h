// Decimal digits of a number, for the starters' report lines.
#pragma once

#include "Uefi/Types.h"

// The digits of Value, the last one first, in Digits; returns their count
// (1 to 20).
inline UINTN DecimalDigits(UINT64 Value, CHAR8 (&Digits)[20]) {
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  return Count;
}
