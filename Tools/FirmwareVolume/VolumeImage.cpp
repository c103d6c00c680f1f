// Volume layout. Everything is written into one byte vector that starts
// filled with the erase value, so gaps between files and the free space at
// the end read as erased flash.
#include "VolumeImage.h"

#include <cstring>

#include "GuidText.h"
#include "Pi/FirmwareFile.h"
#include "Pi/FirmwareVolume.h"

namespace {

constexpr UINTN VOLUME_HEADER_LENGTH =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
static_assert(VOLUME_HEADER_LENGTH == 72, "one block run and the terminating entry");

constexpr EFI_FVB_ATTRIBUTES_2 VOLUME_ATTRIBUTES =
    EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ALIGNMENT_8;

constexpr EFI_FFS_FILE_STATE VALID_FILE_STATE =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

std::vector<UINT8> ExtendedHeaderPadFile(const EFI_GUID &VolumeName, bool ErasePolarity) {
  EFI_FIRMWARE_VOLUME_EXT_HEADER Extended = {VolumeName, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
  std::vector<UINT8> Body(sizeof(Extended));
  std::memcpy(Body.data(), &Extended, sizeof(Extended));
  return BuildFfsFile(EFI_GUID{}, EFI_FV_FILETYPE_FFS_PAD, FFS_ATTRIB_CHECKSUM, Body, ErasePolarity);
}

void WriteVolumeHeader(const VOLUME_LAYOUT &Layout, UINT16 ExtHeaderOffset, std::vector<UINT8> &Volume) {
  UINT8 Bytes[VOLUME_HEADER_LENGTH] = {};
  EFI_FIRMWARE_VOLUME_HEADER Header = {};
  Header.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header.FvLength = Volume.size();
  Header.Signature = EFI_FVH_SIGNATURE;
  Header.Attributes = VOLUME_ATTRIBUTES | (Layout.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0);
  Header.HeaderLength = VOLUME_HEADER_LENGTH;
  Header.ExtHeaderOffset = ExtHeaderOffset;
  Header.Revision = EFI_FVH_REVISION;
  Header.BlockMap[0] = {static_cast<UINT32>(Volume.size() / Layout.BlockSize), Layout.BlockSize};
  // The terminating block-map entry stays zero.
  std::memcpy(Bytes, &Header, sizeof(Header));

  UINT16 Sum = 0;
  for (UINTN Offset = 0; Offset < VOLUME_HEADER_LENGTH; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + (Bytes[Offset] | (Bytes[Offset + 1] << 8)));
  }
  const UINT16 Checksum = static_cast<UINT16>(0x10000 - Sum);
  Bytes[__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum)] = static_cast<UINT8>(Checksum);
  Bytes[__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) + 1] = static_cast<UINT8>(Checksum >> 8);
  std::memcpy(Volume.data(), Bytes, sizeof(Bytes));
}

}  // namespace

UINTN AlignUp(UINTN Value, UINTN Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

void StoreSize24(UINT8 *Field, UINTN Size) {
  Field[0] = static_cast<UINT8>(Size);
  Field[1] = static_cast<UINT8>(Size >> 8);
  Field[2] = static_cast<UINT8>(Size >> 16);
}

UINT8 Checksum8(const UINT8 *Bytes, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  return static_cast<UINT8>(0x100 - Sum);
}

// Padding between the two sections is zero.
std::vector<UINT8> ImageSections(const std::vector<UINT8> &Image, const std::u16string &UiName) {
  std::vector<UINT8> Body(sizeof(EFI_COMMON_SECTION_HEADER) + Image.size());
  std::memcpy(Body.data() + sizeof(EFI_COMMON_SECTION_HEADER), Image.data(), Image.size());
  StoreSize24(Body.data(), Body.size());
  Body[3] = EFI_SECTION_PE32;

  const UINTN UiOffset = AlignUp(Body.size(), FFS_SECTION_ALIGNMENT);
  const UINTN UiSize = sizeof(EFI_COMMON_SECTION_HEADER) + (UiName.size() + 1) * sizeof(CHAR16);
  Body.resize(UiOffset + UiSize, 0);
  StoreSize24(&Body[UiOffset], UiSize);
  Body[UiOffset + 3] = EFI_SECTION_USER_INTERFACE;
  UINT8 *Text = &Body[UiOffset + sizeof(EFI_COMMON_SECTION_HEADER)];
  for (UINTN Index = 0; Index < UiName.size(); Index++) {
    Text[2 * Index] = static_cast<UINT8>(UiName[Index]);
    Text[2 * Index + 1] = static_cast<UINT8>(UiName[Index] >> 8);
  }
  return Body;
}

std::vector<UINT8> BuildFfsFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, EFI_FFS_FILE_ATTRIBUTES Attributes,
                                const std::vector<UINT8> &Body, bool ErasePolarity) {
  std::vector<UINT8> File(sizeof(EFI_FFS_FILE_HEADER) + Body.size());
  EFI_FFS_FILE_HEADER Header = {};
  Header.Name = Name;
  Header.Type = Type;
  Header.Attributes = Attributes;
  StoreSize24(Header.Size, File.size());
  // Header checksum first: it is taken with State and the file checksum zero.
  Header.IntegrityCheck.Header = Checksum8(reinterpret_cast<const UINT8 *>(&Header), sizeof(Header));
  Header.IntegrityCheck.File =
      (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? Checksum8(Body.data(), Body.size()) : FFS_FIXED_CHECKSUM;
  Header.State = ErasePolarity ? static_cast<UINT8>(~VALID_FILE_STATE) : VALID_FILE_STATE;
  std::memcpy(File.data(), &Header, sizeof(Header));
  std::memcpy(File.data() + sizeof(Header), Body.data(), Body.size());
  return File;
}

std::string BuildVolume(const VOLUME_LAYOUT &Layout, const std::vector<VOLUME_FILE> &Files,
                        std::vector<UINT8> &Volume) {
  if (Layout.BlockSize == 0 || Layout.BlockSize % FFS_FILE_ALIGNMENT != 0) {
    return "the block size must be a non-zero multiple of 8";
  }
  std::vector<std::vector<UINT8>> Contents;
  if (Layout.Named) {
    Contents.push_back(ExtendedHeaderPadFile(Layout.VolumeName, Layout.ErasePolarity));
  }
  for (const VOLUME_FILE &File : Files) {
    std::vector<UINT8> Body = ImageSections(File.Image, File.UiName);
    if (sizeof(EFI_FFS_FILE_HEADER) + Body.size() > FFS_MAX_FILE_SIZE) {
      return "file " + FormatGuid(File.Name) + " is too large for FFS2 (at most 16 MiB - 1 with its headers)";
    }
    Contents.push_back(BuildFfsFile(File.Name, File.Type, FFS_ATTRIB_CHECKSUM, Body, Layout.ErasePolarity));
  }

  UINTN End = VOLUME_HEADER_LENGTH;
  for (const std::vector<UINT8> &Content : Contents) {
    End = AlignUp(End, FFS_FILE_ALIGNMENT) + Content.size();
  }
  const UINTN VolumeSize = AlignUp(End, Layout.BlockSize);
  // Unreachable in a test: with blocks of at least 8 bytes it takes a
  // volume of 32 GiB, built in memory.
  if (VolumeSize / Layout.BlockSize > 0xFFFFFFFFu) {
    return "the volume needs more than 2^32 - 1 blocks";
  }

  Volume.assign(VolumeSize, Layout.ErasePolarity ? 0xFF : 0x00);
  UINTN Offset = VOLUME_HEADER_LENGTH;
  for (const std::vector<UINT8> &Content : Contents) {
    Offset = AlignUp(Offset, FFS_FILE_ALIGNMENT);
    std::memcpy(&Volume[Offset], Content.data(), Content.size());
    Offset += Content.size();
  }
  // The extended header sits in the pad file's data, right after its header.
  const UINT16 ExtHeaderOffset = Layout.Named ? VOLUME_HEADER_LENGTH + sizeof(EFI_FFS_FILE_HEADER) : 0;
  WriteVolumeHeader(Layout, ExtHeaderOffset, Volume);
  return {};
}
