// Boot options (UEFI specification, "Globally Defined Variables" and
// "Load Options"): a Boot#### variable of the global variable GUID holds
// one EFI_LOAD_OPTION, and BootOrder lists the option numbers in the order
// the boot manager tries them.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;

// The fixed start of an EFI_LOAD_OPTION. After it, packed with no
// alignment: Description (null-terminated UCS-2), FilePathList
// (FilePathListLength bytes of device path), then OptionalData to the end
// of the variable; the boot manager hands OptionalData to the image it
// starts as its load options.
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
} __attribute__((packed));
static_assert(__builtin_offsetof(EFI_LOAD_OPTION, FilePathListLength) == 4);
static_assert(sizeof(EFI_LOAD_OPTION) == 6);
