// Simple text output protocol (console out).
#pragma once

#include "Uefi/Status.h"

// Describes the text console as nine calls and a pointer to its current state, in the firmware's
// order. Each call takes the interface as This. SetAttribute takes a colour byte that
// EFI_TEXT_ATTR builds, and it has to come before ClearScreen or OutputString, since both use the
// colours selected at that moment.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Stands apart from the record, which has no Guid member, so LocateInterface and HandleInterface
// cannot be used with that type.
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Five 4-byte fields and a one-byte flag make 21 bytes, padded to 24 by the alignment of INT32.
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

using EFI_TEXT_RESET = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
using EFI_TEXT_TEST_STRING = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
using EFI_TEXT_QUERY_MODE = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                                  UINTN *Columns, UINTN *Rows);
using EFI_TEXT_SET_MODE = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
using EFI_TEXT_SET_ATTRIBUTE = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                                           UINTN Row);
using EFI_TEXT_ENABLE_CURSOR = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  // Read the state here but change it through the calls above. As the tenth 8-byte slot it ends
  // the record at 80.
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset) == 0);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 48);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

constexpr UINTN EFI_BLACK = 0x00;
constexpr UINTN EFI_LIGHTGRAY = 0x07;
constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;

// The foreground fills the low four bits and the background starts at bit 4: light gray on black
// is 0x07 | (0x00 << 4) = 0x07. Background must come unshifted, because 0x01 with light gray gives
// 0x17 while 0x10 would give 0x107.
constexpr UINTN EFI_TEXT_ATTR(UINTN Foreground, UINTN Background) { return Foreground | (Background << 4); }
