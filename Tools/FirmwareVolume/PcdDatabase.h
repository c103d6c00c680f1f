// The PCD databases an EDK II build makes (GenPcdDb's PEIPcdDataBase.raw
// and DXEPcdDataBase.raw, which the PCD PEIM and the PCD driver carry as a
// RAW section): their tokens, each token's storage and datum type, the
// DynamicEx map, and the numbers the PCD protocol's plain calls take.
//
// Any bytes may be given: every field is read bounds-checked, and a
// database that is not one, or whose tables do not fit, gives a sentence
// that says where, and no partial result.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Uefi/Types.h"

// The header both databases start with (layout version 7), as GenPcdDb
// writes it; the tables it points to follow in the same blob. Offsets are
// from the start of the database.
#pragma pack(push, 1)
struct PCD_DATABASE_HEADER {
  EFI_GUID Signature;  // PCD_DATABASE_SIGNATURE
  UINT32 BuildVersion;
  UINT32 Length;  // the default SKU's database, header included
  UINT64 SystemSkuId;
  UINT32 LengthForAllSkus;
  UINT32 UninitDataBaseSize;  // zero-initialised values beyond Length
  UINT32 LocalTokenNumberTableOffset;
  UINT32 ExMapTableOffset;
  UINT32 GuidTableOffset;
  UINT32 StringTableOffset;
  UINT32 SizeTableOffset;
  UINT32 SkuIdTableOffset;
  UINT32 PcdNameTableOffset;  // 0 when the build made no name table
  UINT16 LocalTokenCount;
  UINT16 ExTokenCount;
  UINT16 GuidTableCount;
  UINT8 Pad[6];
};
#pragma pack(pop)
static_assert(offsetof(PCD_DATABASE_HEADER, BuildVersion) == 16);
static_assert(offsetof(PCD_DATABASE_HEADER, Length) == 20);
static_assert(offsetof(PCD_DATABASE_HEADER, UninitDataBaseSize) == 36);
static_assert(offsetof(PCD_DATABASE_HEADER, LocalTokenNumberTableOffset) == 40);
static_assert(offsetof(PCD_DATABASE_HEADER, ExMapTableOffset) == 44);
static_assert(offsetof(PCD_DATABASE_HEADER, GuidTableOffset) == 48);
static_assert(offsetof(PCD_DATABASE_HEADER, StringTableOffset) == 52);
static_assert(offsetof(PCD_DATABASE_HEADER, SizeTableOffset) == 56);
static_assert(offsetof(PCD_DATABASE_HEADER, PcdNameTableOffset) == 64);
static_assert(offsetof(PCD_DATABASE_HEADER, LocalTokenCount) == 68);
static_assert(offsetof(PCD_DATABASE_HEADER, ExTokenCount) == 70);
static_assert(offsetof(PCD_DATABASE_HEADER, GuidTableCount) == 72);
static_assert(sizeof(PCD_DATABASE_HEADER) == 80);

// 3C7D193C-682C-4C14-A68F-552DEA4F437E
inline constexpr EFI_GUID PCD_DATABASE_SIGNATURE = {
    0x3C7D193C, 0x682C, 0x4C14, {0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E}};
inline constexpr UINT32 PCD_DATABASE_VERSION = 7;

// A local token table entry: storage in bits 28-31, datum type in bits
// 24-27, BOOLEAN in bit 20 (on a UINT8), the offset of the token's value or
// head in the rest.
inline constexpr UINT32 PCD_TYPE_SHIFT = 28;
inline constexpr UINT32 PCD_TYPE_HII = 0x8U << PCD_TYPE_SHIFT;
inline constexpr UINT32 PCD_TYPE_VPD = 0x4U << PCD_TYPE_SHIFT;
inline constexpr UINT32 PCD_TYPE_STRING = 0x1U << PCD_TYPE_SHIFT;
inline constexpr UINT32 PCD_TYPE_ALL_SET = PCD_TYPE_HII | PCD_TYPE_VPD | PCD_TYPE_STRING;
inline constexpr UINT32 PCD_DATUM_TYPE_SHIFT = 24;
inline constexpr UINT32 PCD_DATUM_TYPE_ALL_SET = 0xFU << PCD_DATUM_TYPE_SHIFT;
inline constexpr UINT32 PCD_DATUM_TYPE_UINT8_BOOLEAN = 0x1U << 20;
inline constexpr UINT32 PCD_DATABASE_OFFSET_MASK =
    ~(PCD_TYPE_ALL_SET | PCD_DATUM_TYPE_ALL_SET | PCD_DATUM_TYPE_UINT8_BOOLEAN);

// The records the entries and the header point to.
#pragma pack(push, 1)
struct PCD_DYNAMICEX_MAPPING {
  UINT32 ExTokenNumber;
  UINT16 TokenNumber;  // the plain number (PEI from 1, then DXE)
  UINT16 ExGuidIndex;  // into the GUID table
};
struct PCD_VARIABLE_HEAD {
  UINT32 StringIndex;  // the variable's UCS-2 name, in the string table
  UINT32 DefaultValueOffset;
  UINT16 GuidTableIndex;  // the variable's GUID
  UINT16 Offset;          // of the value in the variable
  UINT32 Attributes;
  UINT16 Property;
  UINT16 Reserved;
};
struct PCD_NAME_INDEX {
  UINT32 TokenSpaceCNameIndex;  // ASCII, in the string table
  UINT32 PcdCNameIndex;
};
#pragma pack(pop)
static_assert(offsetof(PCD_DYNAMICEX_MAPPING, TokenNumber) == 4);
static_assert(offsetof(PCD_DYNAMICEX_MAPPING, ExGuidIndex) == 6);
static_assert(sizeof(PCD_DYNAMICEX_MAPPING) == 8);
static_assert(offsetof(PCD_VARIABLE_HEAD, GuidTableIndex) == 8);
static_assert(offsetof(PCD_VARIABLE_HEAD, Offset) == 10);
static_assert(offsetof(PCD_VARIABLE_HEAD, Attributes) == 12);
static_assert(sizeof(PCD_VARIABLE_HEAD) == 20);
static_assert(sizeof(PCD_NAME_INDEX) == 8);

enum class PCD_PHASE { Pei, Dxe };
enum class PCD_STORAGE { Default, Hii, Vpd, String };
enum class PCD_DATUM { Uint8, Uint16, Uint32, Uint64, Boolean, Pointer };

// One entry of a database's local token table.
struct PCD_LOCAL_TOKEN {
  UINT32 LocalNumber = 0;  // from 1, in its own database
  UINT32 Entry = 0;        // the table's entry as it stands
  PCD_STORAGE Storage = PCD_STORAGE::Default;
  PCD_DATUM Datum = PCD_DATUM::Uint8;
  // The value's size in bytes; for VOID*, the largest it may take
  // (CurrentSize is what it holds now, the same for the others).
  UINT32 Size = 0;
  UINT32 CurrentSize = 0;
  UINT32 Offset = 0;  // of the value, or of its head for HII, VPD and string
  // HII: the variable that holds the value, and the value's offset in it.
  std::string VariableName;  // UTF-8
  EFI_GUID VariableGuid = {};
  UINT16 VariableOffset = 0;
  UINT32 VariableAttributes = 0;
  // VPD: the value's offset in the platform's VPD region.
  UINT32 VpdOffset = 0;
  // "TokenSpaceCName.PcdCName" from the database's name table; empty
  // without one.
  std::string Name;
};

// One entry of a database's DynamicEx map.
struct PCD_EX_TOKEN {
  EFI_GUID TokenSpace = {};
  UINT32 ExTokenNumber = 0;
  UINT32 TokenNumber = 0;  // the plain number of the token it names
};

struct PCD_DATABASE {
  PCD_PHASE Phase = PCD_PHASE::Pei;
  UINT32 Length = 0;
  bool HasNameTable = false;
  std::vector<PCD_LOCAL_TOKEN> Tokens;
  std::vector<PCD_EX_TOKEN> ExTokens;
};

// Reads one database (Phase says which: the blob does not). Bytes may run
// on past the header's Length (a section's padding). Empty on success;
// otherwise what is wrong, as a phrase ("its local token table (27 entries
// at offset 0x8C) runs past its 120 bytes"), and Database is left empty.
std::string ReadPcdDatabase(const std::vector<UINT8> &Bytes, PCD_PHASE Phase, PCD_DATABASE &Database);

// A token as the PCD protocol's plain calls (Get8, Set8 ...) number it:
// the PEI database's tokens from 1, then the DXE database's.
struct PCD_TOKEN {
  UINT32 Number = 0;
  PCD_PHASE Phase = PCD_PHASE::Pei;
  PCD_LOCAL_TOKEN Local;
  bool IsEx = false;  // a DynamicEx token, named by TokenSpace and ExTokenNumber
  EFI_GUID TokenSpace = {};
  UINT32 ExTokenNumber = 0;
};

// Numbers the tokens of both databases into Tokens (Tokens[N - 1] is token
// N) and gives each DynamicEx entry its token. Empty on success; otherwise
// which DynamicEx entry names no token of its own database.
std::string NumberPcdTokens(const PCD_DATABASE &Pei, const PCD_DATABASE &Dxe, std::vector<PCD_TOKEN> &Tokens);

// "UINT8", "BOOLEAN", "VOID*" ...; "default value", "HII variable", "VPD",
// "string"; "PEI", "DXE".
const char *PcdDatumName(PCD_DATUM Datum);
const char *PcdStorageName(PCD_STORAGE Storage);
const char *PcdPhaseName(PCD_PHASE Phase);
