// The volume header's checksum covers HeaderLength bytes as 16-bit words;
// a file header's checksum leaves out State and the file checksum, which
// change after the header is written.
#include "VolumeHeaders.h"

#include <cstring>

#include "ByteFields.h"
#include "GuidText.h"
#include "Pi/FirmwareVolume.h"
#include "VolumeImage.h"

std::string Hex(UINT64 Value) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string Text;
  do {
    Text.insert(Text.begin(), DIGITS[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  return "0x" + Text;
}

bool AllErased(const std::vector<UINT8> &Bytes, UINTN From, UINTN To, UINT8 Erased) {
  for (UINTN Index = From; Index < To; Index++) {
    if (Bytes[Index] != Erased) {
      return false;
    }
  }
  return true;
}


std::string ReadVolume(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Limit, const std::string &What,
                       VOLUME_AT &Volume) {
  const std::string Where = What + " at offset " + Hex(Offset);
  if (Limit - Offset < SMALLEST_VOLUME_HEADER) {
    return "no room for " + Where + ": " + std::to_string(Limit - Offset) + " bytes left";
  }
  if (ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE) {
    return "no " + Where + " (no _FVH signature)";
  }
  const EFI_GUID FileSystem = GuidAt(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  if (!GuidEquals(FileSystem, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    return Where + " has file system " + FormatGuid(FileSystem) + ", not FFS2";
  }
  Volume.Offset = Offset;
  Volume.Length = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  Volume.HeaderLength = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  if (Volume.Length > Limit - Offset) {
    return Where + " is " + Hex(Volume.Length) + " bytes long but only " + Hex(Limit - Offset) +
           " bytes are left (a truncated image?)";
  }
  if (Volume.HeaderLength < SMALLEST_VOLUME_HEADER || Volume.HeaderLength > Volume.Length ||
      Volume.HeaderLength % 2 != 0) {
    return Where + " has a header length of " + std::to_string(Volume.HeaderLength);
  }
  UINT16 Sum = 0;
  for (UINTN Index = 0; Index < Volume.HeaderLength; Index += 2) {
    Sum = static_cast<UINT16>(Sum + ReadLe(Bytes, Offset + Index, 2));
  }
  if (Sum != 0) {
    return Where + " has a wrong header checksum";
  }
  const UINT32 Attributes = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), 4);
  Volume.ErasePolarity = (Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const UINTN ExtOffset = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), 2);
  if (ExtOffset != 0) {
    if (ExtOffset < Volume.HeaderLength || ExtOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Volume.Length) {
      return Where + " has its extended header out of place";
    }
    Volume.Named = true;
    Volume.Name = GuidAt(Bytes, Offset + ExtOffset);
  }
  return {};
}


bool FileIsLive(UINT8 State, bool ErasePolarity) {
  const UINT8 Bits = ErasePolarity ? static_cast<UINT8>(~State) : State;
  return (Bits & EFI_FILE_DATA_VALID) != 0 && (Bits & EFI_FILE_DELETED) == 0 && (Bits & EFI_FILE_HEADER_INVALID) == 0;
}

std::string ReadFiles(const std::vector<UINT8> &Bytes, const VOLUME_AT &Volume, const std::string &What,
                      std::vector<FILE_AT> &Files, UINTN &FreeStart) {
  const UINT8 Erased = Volume.ErasePolarity ? 0xFF : 0x00;
  const UINTN End = Volume.Offset + Volume.Length;
  UINTN Offset = Volume.Offset + Volume.HeaderLength;
  for (;;) {
    const UINTN Aligned = Volume.Offset + AlignUp(Offset - Volume.Offset, FFS_FILE_ALIGNMENT);
    if (Aligned + sizeof(EFI_FFS_FILE_HEADER) > End ||
        AllErased(Bytes, Aligned, Aligned + sizeof(EFI_FFS_FILE_HEADER), Erased)) {
      if (!AllErased(Bytes, Offset, End, Erased)) {
        return What + ": bytes after its last file (offset " + Hex(Offset - Volume.Offset) + ") are not erased";
      }
      FreeStart = Offset - Volume.Offset;
      return {};
    }
    FILE_AT File;
    File.Offset = Aligned;
    std::memcpy(&File.Header, &Bytes[Aligned], sizeof(File.Header));
    const std::string Where = What + ": the file at offset " + Hex(Aligned - Volume.Offset);
    if ((File.Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      return Where + " has a 64-bit size, which this tool does not read";
    }
    File.Size = ReadLe(Bytes, Aligned + __builtin_offsetof(EFI_FFS_FILE_HEADER, Size), 3);
    if (File.Size < sizeof(EFI_FFS_FILE_HEADER) || File.Size > End - Aligned) {
      return Where + " has a size of " + std::to_string(File.Size) + " bytes, out of its volume";
    }
    UINT8 Sum = 0;
    for (UINTN Index = 0; Index < sizeof(EFI_FFS_FILE_HEADER); Index++) {
      if (Index != __builtin_offsetof(EFI_FFS_FILE_HEADER, State) &&
          Index != __builtin_offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck.File)) {
        Sum = static_cast<UINT8>(Sum + Bytes[Aligned + Index]);
      }
    }
    if (Sum != 0) {
      return Where + " has a wrong header checksum";
    }
    Files.push_back(File);
    Offset = Aligned + File.Size;
  }
}
