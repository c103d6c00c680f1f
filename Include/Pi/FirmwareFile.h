// FFS2 file and section headers (PI specification, volume 3).
#pragma once

#include "Uefi/Types.h"

using EFI_FV_FILETYPE = UINT8;
using EFI_FFS_FILE_ATTRIBUTES = UINT8;
using EFI_FFS_FILE_STATE = UINT8;
using EFI_SECTION_TYPE = UINT8;

constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// Set: the header is an EFI_FFS_FILE_HEADER2 with a 64-bit size.
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
// Set: IntegrityCheck.Checksum.File is the data checksum; clear: it holds
// FFS_FIXED_CHECKSUM.
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits as written with erase polarity 0; with polarity 1 every bit of
// State is stored inverted.
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// Files start on 8-byte boundaries within the volume.
constexpr UINTN FFS_FILE_ALIGNMENT = 8;
// 24-bit sizes: the largest file FFS2 can hold, header included.
constexpr UINTN FFS_MAX_FILE_SIZE = 0xFFFFFF;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  // The header bytes sum to zero with State and Checksum.File taken as zero.
  struct {
    UINT8 Header;
    UINT8 File;
  } IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // the whole file, header included, little-endian
  EFI_FFS_FILE_STATE State;
};
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(__builtin_offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// Sections start on 4-byte boundaries within the file's data.
constexpr UINTN FFS_SECTION_ALIGNMENT = 4;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // the whole section, header included, little-endian
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
// A user-interface section's data is the file's name, null-terminated UCS-2.

// A section whose data is encoded (compressed, signed) by the method its
// GUID names; the encoded data start DataOffset bytes into the section.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;
