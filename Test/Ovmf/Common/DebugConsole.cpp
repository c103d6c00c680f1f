/*
 * Turns strings, numbers, GUIDs and status codes into the characters of a report line, sent one at
 * a time with no buffer and no state kept between calls. PutStatus builds on Put and PutHex, and
 * PutHex shares its digit writer with PutGuid. A line is composed from several calls and ends when
 * the caller adds EndLine.
 */
#include "DebugConsole.h"

#include "Decimal.h"

namespace {

constexpr UINT16 DEBUG_CONSOLE_PORT = 0xE9;

VOID PutCharacter(CHAR8 Character) {
  __asm__ volatile("outb %0, %1" : : "a"(Character), "Nd"(DEBUG_CONSOLE_PORT));
}

// Pads with zeros and drops higher digits: 0x1A in 4 digits gives 001A. Digits may be at most 16,
// as a shift by 64 bits is undefined.
VOID PutHexDigits(UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    PutCharacter("0123456789ABCDEF"[(Value >> (4 * (Index - 1))) & 0xF]);
  }
}

struct STATUS_NAME {
  EFI_STATUS Status;
  const CHAR8 *Name;
};

constexpr STATUS_NAME STATUS_NAMES[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
};

}  // namespace

VOID Put(const CHAR8 *Text) {
  while (*Text != '\0') {
    PutCharacter(*Text++);
  }
}

VOID PutText16(const CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    PutCharacter(*Text < 0x80 ? static_cast<CHAR8>(*Text) : '?');
  }
}

VOID PutDecimal(UINT64 Value) {
  CHAR8 Digits[20];
  UINTN Count = DecimalDigits(Value, Digits);
  while (Count > 0) {
    PutCharacter(Digits[--Count]);
  }
}

VOID PutHex(UINT64 Value) {
  UINTN Digits = 1;
  // Starting from one digit makes zero print as 0x0. The limit of 16 is tested first, so the shift
  // stays below 64.
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  Put("0x");
  PutHexDigits(Value, Digits);
}

VOID PutGuid(const EFI_GUID &Guid) {
  PutHexDigits(Guid.Data1, 8);
  PutCharacter('-');
  PutHexDigits(Guid.Data2, 4);
  PutCharacter('-');
  PutHexDigits(Guid.Data3, 4);
  PutCharacter('-');
  // Data4 goes out in stored order with a dash after its second byte, completing the 8-4-4-4-12
  // form.
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      PutCharacter('-');
    }
    PutHexDigits(Guid.Data4[Index], 2);
  }
}

VOID PutStatus(EFI_STATUS Status) {
  for (const STATUS_NAME &Entry : STATUS_NAMES) {
    if (Entry.Status == Status) {
      Put(Entry.Name);
      Put(" (");
      PutHex(Status);
      Put(")");
      return;
    }
  }
  Put("status ");
  PutHex(Status);
}

VOID EndLine() { PutCharacter('\n'); }
