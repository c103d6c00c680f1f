// The platform's interface to its dynamic configuration (PCD) database.
// The loader calls only Set8; the slots before it keep its offset. The
// entries up to Set8Ex are written out for the board's token provider
// (Platform/PcdTokens), which passes Ex calls on.
#pragma once

#include "Uefi/Status.h"

// Lays out the platform's configuration record as a run of function pointers, so that a call
// through the interface lands on the right slot. LocateInterface can find the record by its Guid
// member, and LoaderGlobals has a place for the pointer in PcdInterface. Plain entries take a
// token number, except SetSku; the Ex entries put a token-space GUID in front of it. Getters
// return the value itself, setters a status.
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
using PCD_PROTOCOL_SET_POINTER = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
using PCD_PROTOCOL_SET_BOOLEAN = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, BOOLEAN Value);
using PCD_PROTOCOL_SET_EX8 = EFI_STATUS(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);

// The order of the members is the contract: a call goes through whatever pointer stands at the
// member's offset. Adding, dropping or moving a slot ahead of Set8 would make Set8 reach another
// function with the wrong arguments. sizeof covers only the slots written out here, not the
// platform's whole record.
struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;
  // A getter has no status to return, so its result alone cannot tell a failure from a stored
  // value.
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
  // Fifteen 8-byte pointers stand before this one, which puts it at 15 * 8 = 120.
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  // The size goes in by address, so the callee can also write a size back.
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;
  PCD_PROTOCOL_SET_EX8 Set8Ex;
  // The other token-space setters, callbacks and token enumeration follow.

  static constexpr const EFI_GUID &Guid = PCD_PROTOCOL_GUID;
};
// The checks pin the first and last slot of the getter groups and of the setters written out, so a
// slot slipped into a group breaks the build; Set8Ex, for example, is slot 21, at 21 * 8 = 168.
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8) == 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetSize) == 56);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Get8Ex) == 64);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetSizeEx) == 112);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8) == 120);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8Ex) == 168);
