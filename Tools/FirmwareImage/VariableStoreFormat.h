// The firmware's non-volatile variable store, as the variable image holds
// it: a firmware volume (the system NV data volume) whose header is
// followed by a variable store header, then the variables, each an
// authenticated variable header, its name (null-terminated UCS-2) and its
// data, the next header at the next 4-byte boundary. The end of the list is
// the first header whose StartId reads erased.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// A store of authenticated variable headers (the only kind written here)
// and one of plain headers.
inline constexpr EFI_GUID EFI_AUTHENTICATED_VARIABLE_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID EFI_VARIABLE_GUID = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

constexpr UINT8 VARIABLE_STORE_FORMATTED = 0x5A;
constexpr UINT8 VARIABLE_STORE_HEALTHY = 0xFE;

struct VARIABLE_STORE_HEADER {
  EFI_GUID Signature;
  UINT32 Size;  // the store, this header included
  UINT8 Format;
  UINT8 State;
  UINT16 Reserved;
  UINT32 Reserved1;
};
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, Size) == 16);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, Format) == 20);
static_assert(__builtin_offsetof(VARIABLE_STORE_HEADER, State) == 21);
static_assert(sizeof(VARIABLE_STORE_HEADER) == 28);

constexpr UINT16 VARIABLE_DATA = 0x55AA;  // StartId of every header
constexpr UINTN VARIABLE_HEADER_ALIGNMENT = 4;

// State: bits are cleared one by one as a variable goes through its life.
constexpr UINT8 VAR_HEADER_VALID_ONLY = 0x7F;
constexpr UINT8 VAR_ADDED = 0x3F;
constexpr UINT8 VAR_DELETED = 0xFD;
constexpr UINT8 VAR_IN_DELETED_TRANSITION = 0xFE;

struct AUTHENTICATED_VARIABLE_HEADER {
  UINT16 StartId;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT64 MonotonicCount;
  UINT8 TimeStamp[16];  // an EFI_TIME; zero for a variable that is not time-authenticated
  UINT32 PubKeyIndex;
  UINT32 NameSize;  // bytes, the terminator included
  UINT32 DataSize;
  EFI_GUID VendorGuid;
} __attribute__((packed));
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, State) == 2);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes) == 4);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, MonotonicCount) == 8);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, TimeStamp) == 16);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, PubKeyIndex) == 32);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize) == 36);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize) == 40);
static_assert(__builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) == 44);
static_assert(sizeof(AUTHENTICATED_VARIABLE_HEADER) == 60);
