// The platform's interface to its dynamic configuration (PCD) database.
// Only Set8 is called; the slots before it keep its offset.
#pragma once

#include "Uefi/Status.h"

inline constexpr EFI_GUID PCD_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// Token-number access within the default token space; none receives the
// interface pointer.
using PCD_PROTOCOL_SET_SKU = VOID(EFIAPI *)(UINTN SkuId);
using PCD_PROTOCOL_GET8 = UINT8(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET16 = UINT16(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET32 = UINT32(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET64 = UINT64(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET_POINTER = VOID *(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET_BOOLEAN = BOOLEAN(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET_SIZE = UINTN(EFIAPI *)(UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX8 = UINT8(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX16 = UINT16(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX32 = UINT32(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX64 = UINT64(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX_POINTER = VOID *(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX_BOOLEAN = BOOLEAN(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_GET_EX_SIZE = UINTN(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_PROTOCOL_SET8 = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT8 Value);
using PCD_PROTOCOL_SET16 = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT16 Value);
using PCD_PROTOCOL_SET32 = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT32 Value);
using PCD_PROTOCOL_SET64 = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT64 Value);

struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;
  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;
  PCD_PROTOCOL_GET_EX8 Get8Ex;
  PCD_PROTOCOL_GET_EX16 Get16Ex;
  PCD_PROTOCOL_GET_EX32 Get32Ex;
  PCD_PROTOCOL_GET_EX64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  // Pointer, boolean and token-space setters, callbacks and token
  // enumeration follow; the loader never reaches them.

  static constexpr const EFI_GUID &Guid = PCD_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8) == 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8) == 120);
