// Lays out a PI firmware volume (FFS2) holding EFI images, and the files
// and sections it is made of.
#pragma once

#include <string>
#include <vector>

#include "Pi/FirmwareFile.h"
#include "Uefi/Types.h"

struct VOLUME_FILE {
  EFI_GUID Name;
  std::u16string UiName;     // the user-interface section's text
  std::vector<UINT8> Image;  // a PE32+ image, stored as the PE32 section
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_APPLICATION;
};

struct VOLUME_LAYOUT {
  bool Named = false;  // an extended header carries VolumeName
  EFI_GUID VolumeName = {};
  bool ErasePolarity = true;  // erased bytes read 0xFF
  UINT32 BlockSize = 0x1000;
};

UINTN AlignUp(UINTN Value, UINTN Alignment);

// Writes Size to a 24-bit little-endian size field.
void StoreSize24(UINT8 *Field, UINTN Size);

// The byte that makes Bytes sum to zero (modulo 256).
UINT8 Checksum8(const UINT8 *Bytes, UINTN Length);

// The body of an image file: a PE32 section holding Image, then at the next
// 4-byte boundary the user-interface section holding UiName.
std::vector<UINT8> ImageSections(const std::vector<UINT8> &Image, const std::u16string &UiName);

// One FFS2 file: the header (Size, both checksums, the state of a valid file
// for the polarity) followed by Body. With FFS_ATTRIB_CHECKSUM in Attributes
// the file checksum covers Body; without, it holds FFS_FIXED_CHECKSUM.
std::vector<UINT8> BuildFfsFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type, EFI_FFS_FILE_ATTRIBUTES Attributes,
                                const std::vector<UINT8> &Body, bool ErasePolarity);

// Builds the whole volume in Volume: header and block map, the pad file
// holding the extended header when the volume is named, then one
// file of its Type per entry of Files, each with a PE32 and a user-interface
// section, and erased bytes up to a whole number of blocks. Empty on
// success; otherwise the reason nothing was built.
std::string BuildVolume(const VOLUME_LAYOUT &Layout, const std::vector<VOLUME_FILE> &Files,
                        std::vector<UINT8> &Volume);
