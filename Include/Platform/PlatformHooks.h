// The two platform services the loader calls between loading and starting
// the payload. Both are records of 8-byte function pointers owned by the
// platform; only the entries named here are called, none receives the
// interface pointer, and every result is ignored.
#pragma once

#include "Uefi/Status.h"

inline constexpr EFI_GUID PRELAUNCH_HOOK_PROTOCOL_GUID = {
    0x7C28DAA7, 0xAB8F, 0x4975, {0x8A, 0xD2, 0xF4, 0xBA, 0x2F, 0x12, 0xA3, 0xB0}};

inline constexpr EFI_GUID SCREEN_REGION_PROTOCOL_GUID = {
    0xEA52F05F, 0xEE81, 0x45B7, {0x80, 0x7A, 0xCE, 0xEF, 0xBE, 0x9B, 0xA6, 0xC2}};

using PLATFORM_ENTRY = EFI_STATUS(EFIAPI *)();
using SCREEN_REGION_SET = EFI_STATUS(EFIAPI *)(UINTN X, UINTN Y, UINTN Width, UINTN Height);

struct PRELAUNCH_HOOK_PROTOCOL {
  VOID *Reserved[5];
  PLATFORM_ENTRY PreLaunch;

  static constexpr const EFI_GUID &Guid = PRELAUNCH_HOOK_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(PRELAUNCH_HOOK_PROTOCOL, PreLaunch) == 40);

struct SCREEN_REGION_PROTOCOL {
  VOID *Reserved0[2];
  PLATFORM_ENTRY Apply;   // called after SetRegion
  PLATFORM_ENTRY Finish;  // called after Apply
  VOID *Reserved1;
  SCREEN_REGION_SET SetRegion;

  static constexpr const EFI_GUID &Guid = SCREEN_REGION_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(SCREEN_REGION_PROTOCOL, Apply) == 16);
static_assert(__builtin_offsetof(SCREEN_REGION_PROTOCOL, Finish) == 24);
static_assert(__builtin_offsetof(SCREEN_REGION_PROTOCOL, SetRegion) == 40);
