// A walk of a volume's files by their headers, as the DXE core's walks
// them: from the end of the volume header, each file at the next 8-byte
// boundary, up to the first erased header or the volume's end.
#include "VolumeFiles.h"

#include <cstddef>

#include "ByteFields.h"
#include "Pi/FirmwareVolume.h"

namespace {

constexpr UINTN HEADER = sizeof(EFI_FFS_FILE_HEADER);

std::string At(UINT64 Offset) { return "at offset " + std::to_string(Offset); }

}  // namespace

std::string ListVolumeFiles(const std::vector<UINT8> &Volume, std::vector<VOLUME_ENTRY> &Files) {
  Files.clear();
  if (Volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      ReadLe(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE) {
    return "no volume header (\"_FVH\" at offset 40)";
  }
  if (!GuidEquals(GuidAt(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid)),
                  EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    return "not an FFS2 volume";
  }
  const UINT64 Length = ReadLe(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  const UINT64 HeaderLength = ReadLe(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  if (Length > Volume.size() || HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || HeaderLength > Length) {
    return "its header gives it " + std::to_string(Length) + " bytes and a header of " + std::to_string(HeaderLength) +
           ", and it has " + std::to_string(Volume.size());
  }
  const UINT64 VolumeAttributes = ReadLe(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), 4);
  const bool Erased1 = (VolumeAttributes & EFI_FVB2_ERASE_POLARITY) != 0;
  std::vector<VOLUME_ENTRY> Found;
  for (UINT64 Offset = (HeaderLength + 7) & ~UINT64(7); Offset + HEADER <= Length; Offset = (Offset + 7) & ~UINT64(7)) {
    bool Erased = true;
    for (UINTN Index = 0; Index < HEADER && Erased; Index++) {
      Erased = Volume[Offset + Index] == (Erased1 ? 0xFF : 0x00);
    }
    if (Erased) {
      break;
    }
    UINT64 Size = ReadLe(Volume, Offset + offsetof(EFI_FFS_FILE_HEADER, Size), 3);
    const UINT8 Attributes = Volume[Offset + offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    if ((Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      Size = Offset + HEADER + 8 <= Length ? ReadLe(Volume, Offset + HEADER, 8) : 0;
    }
    if (Size < HEADER || Size > Length - Offset) {
      return "its file " + At(Offset) + " gives its size as " + std::to_string(Size) +
             " bytes, which do not fit in the volume's " + std::to_string(Length);
    }
    // The state bits read inverted when erased bytes are ones.
    const UINT8 State = Volume[Offset + offsetof(EFI_FFS_FILE_HEADER, State)] ^ (Erased1 ? 0xFF : 0x00);
    if ((State & EFI_FILE_DATA_VALID) != 0 && (State & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0) {
      Found.push_back({GuidAt(Volume, Offset), Volume[Offset + offsetof(EFI_FFS_FILE_HEADER, Type)]});
    }
    Offset += Size;
  }
  Files = std::move(Found);
  return "";
}
