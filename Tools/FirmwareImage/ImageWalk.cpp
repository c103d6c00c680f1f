// The flash is scanned for volume headers at every 8-byte boundary not yet
// claimed by a volume, since boards place their volumes freely (a variable
// store first, a code volume after it). A volume, file or section whose
// header fails its own checks is named in Unreadable and the walk goes on
// after it where its bounds allow.
#include "ImageWalk.h"

#include <lzma.h>

#include <cstring>

#include "Brotli.h"
#include "ByteFields.h"
#include "GuidText.h"
#include "Lzma.h"
#include "Pi/FirmwareFile.h"
#include "Pi/FirmwareVolume.h"
#include "VolumeHeaders.h"
#include "VolumeImage.h"

namespace {

constexpr UINT32 FLASH_DESCRIPTOR_SIGNATURE = 0x0FF0A55A;
constexpr UINTN FLASH_DESCRIPTOR_SIGNATURE_OFFSET = 0x10;
constexpr UINTN FLASH_MAP0_OFFSET = 0x14;  // FLMAP0: FRBA in bits 16-23, in units of 16 bytes
constexpr UINTN BIOS_REGION_ENTRY = 1;     // FLREG1: base and limit in 4 KiB units
constexpr UINTN VOLUME_SCAN_STEP = 8;

constexpr EFI_GUID FFS3_GUID = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
constexpr EFI_GUID LZMA_GUID = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
constexpr EFI_GUID LZMA_X86_GUID = {0xD42AE6BD, 0x1352, 0x4BFB, {0x90, 0x9A, 0xCA, 0x72, 0xA6, 0xEA, 0xE8, 0x89}};
constexpr EFI_GUID BROTLI_GUID = {0x3D532050, 0x5CDA, 0x4FD0, {0x87, 0x9E, 0x0F, 0x7F, 0x63, 0x0D, 0x5A, 0xFB}};
constexpr EFI_GUID CRC32_GUID = {0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

constexpr UINT8 SECTION_COMPRESSION = 0x01;
constexpr UINT8 SECTION_DISPOSABLE = 0x03;
constexpr UINTN COMPRESSION_SECTION_FIELDS = 5;  // UncompressedLength, CompressionType
constexpr UINTN GUIDED_SECTION_FIELDS = 20;      // GUID, DataOffset, Attributes
constexpr UINTN SECTION_SIZE_IN_HEADER2 = 0xFFFFFF;
constexpr UINT8 FILETYPE_RAW = 0x01;

// Nesting and unpacking bounds: more than any firmware has, less than a
// crafted image would need to exhaust memory.
constexpr int DEEPEST_NESTING = 8;
constexpr UINT64 LARGEST_UNPACKED_TOTAL = 512ull << 20;

struct WALK {
  FIRMWARE_IMAGE &Image;
  UINT64 Unpacked = 0;
};

void WalkVolume(WALK &Walk, const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Limit, int Parent,
                const std::string &Where, UINT64 FlashOffset, int Depth);

std::string FileText(const FOUND_FILE &File, const FIRMWARE_IMAGE &Image) {
  return "file " + FormatGuid(File.Name) + " at " + Hex(File.Offset) + " of " + VolumeText(Image.Volumes[File.Volume]);
}

// Data unpacked from a guided section, or why not.
std::string Unpack(const EFI_GUID &Method, const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output,
                   std::string &Name) {
  if (GuidEquals(Method, LZMA_GUID)) {
    Name = "LZMA";
    return LzmaDecompress(Data, Size, Output);
  }
  if (GuidEquals(Method, LZMA_X86_GUID)) {
    Name = "LZMA (x86 filter)";
    return LzmaX86Decompress(Data, Size, Output);
  }
  Name = "Brotli";
  return BrotliSectionDecompress(Data, Size, Output);
}

// Where names the sections for a message; Packing says what the walk
// unpacked to reach them ("LZMA"), for the place of a volume among them.
void WalkSections(WALK &Walk, const std::vector<UINT8> &Bytes, UINTN From, UINTN To, FOUND_FILE &File,
                  const std::string &Where, const std::string &Packing, int Depth) {
  FIRMWARE_IMAGE &Image = Walk.Image;
  if (Depth > DEEPEST_NESTING) {
    Image.Unreadable.push_back(Where + ": sections nested more than " + std::to_string(DEEPEST_NESTING) + " deep");
    return;
  }
  UINTN Offset = From;
  for (;;) {
    Offset = From + AlignUp(Offset - From, FFS_SECTION_ALIGNMENT);
    if (Offset >= To || To - Offset < sizeof(EFI_COMMON_SECTION_HEADER)) {
      return;
    }
    const std::string Here = "the section at " + Hex(Offset - From) + " of " + Where;
    UINTN Size = ReadLe(Bytes, Offset, 3);
    const UINT8 Type = Bytes[Offset + 3];
    UINTN Header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Size == SECTION_SIZE_IN_HEADER2) {
      Header += 4;
      Size = To - Offset >= Header ? ReadLe(Bytes, Offset + 4, 4) : 0;
    }
    if (Size < Header || Size > To - Offset) {
      Image.Unreadable.push_back(Here + " (type " + Hex(Type) + ") has a size of " + std::to_string(Size) +
                                 " bytes, out of its file");
      return;
    }
    const UINTN Data = Offset + Header, End = Offset + Size;
    if (Type == SECTION_COMPRESSION) {
      if (End - Data < COMPRESSION_SECTION_FIELDS) {
        Image.Unreadable.push_back(Here + " is a compression section too short for its header");
      } else if (Bytes[Data + 4] != 0) {
        Image.Unreadable.push_back(Here + " is compressed with the EFI compression (type " + Hex(Bytes[Data + 4]) +
                                   "), which this tool does not decode");
      } else {
        WalkSections(Walk, Bytes, Data + COMPRESSION_SECTION_FIELDS, End, File, Here, Packing, Depth + 1);
      }
    } else if (Type == EFI_SECTION_GUID_DEFINED) {
      const UINTN DataOffset = End - Data >= GUIDED_SECTION_FIELDS ? ReadLe(Bytes, Data + 16, 2) : 0;
      if (DataOffset < Header + GUIDED_SECTION_FIELDS || DataOffset > Size) {
        Image.Unreadable.push_back(Here + " is a GUID-defined section whose data offset (" +
                                   std::to_string(DataOffset) + ") lies outside it");
        Offset = End;
        continue;
      }
      const EFI_GUID Method = GuidAt(Bytes, Data);
      const UINT16 Attributes = static_cast<UINT16>(ReadLe(Bytes, Data + 18, 2));
      const UINTN Inner = Offset + DataOffset;
      if (GuidEquals(Method, LZMA_GUID) || GuidEquals(Method, LZMA_X86_GUID) || GuidEquals(Method, BROTLI_GUID)) {
        auto Output = std::make_shared<std::vector<UINT8>>();
        std::string Name;
        const std::string Error = Unpack(Method, &Bytes[Inner], End - Inner, *Output, Name);
        if (!Error.empty()) {
          Image.Unreadable.push_back(Here + ", " + Name + " compressed: " + Error);
        } else if ((Walk.Unpacked += Output->size()) > LARGEST_UNPACKED_TOTAL) {
          Image.Unreadable.push_back(Here + " unpacks to more than " + std::to_string(LARGEST_UNPACKED_TOTAL >> 20) +
                                     " MiB with the sections before it");
        } else {
          WalkSections(Walk, *Output, 0, Output->size(), File,
                       "the " + Name + " section at " + Hex(Offset - From) + " of " + Where + " (unpacked)",
                       Packing + (Packing.empty() ? "" : " in ") + Name, Depth + 1);
        }
      } else if (GuidEquals(Method, CRC32_GUID)) {
        const UINTN Crc = Data + GUIDED_SECTION_FIELDS;
        if (DataOffset < Header + GUIDED_SECTION_FIELDS + 4) {
          Image.Unreadable.push_back(Here + " is a CRC32 section with no room for its CRC");
        } else if (lzma_crc32(&Bytes[Inner], End - Inner, 0) != ReadLe(Bytes, Crc, 4)) {
          Image.Unreadable.push_back(Here + " is a CRC32 section whose data do not match their CRC (the firmware "
                                     "refuses them)");
        } else {
          WalkSections(Walk, Bytes, Inner, End, File, Here, Packing, Depth + 1);
        }
      } else if ((Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) == 0) {
        WalkSections(Walk, Bytes, Inner, End, File, Here, Packing, Depth + 1);
      } else {
        Image.Unreadable.push_back(Here + " is encoded by " + FormatGuid(Method) +
                                   ", which this tool does not decode");
      }
    } else if (Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      const UINTN Number = Image.Volumes.size();
      WalkVolume(Walk, Bytes, Data, End, static_cast<int>(File.Volume),
                 "in " + FileText(File, Image) + (Packing.empty() ? "" : ", " + Packing + " compressed"), 0, Depth + 1);
      if (Image.Volumes.size() > Number) {
        Image.Volumes[Number].HolderType = File.Type;
      }
    } else if (Type != SECTION_DISPOSABLE) {
      FOUND_SECTION Section;
      Section.Type = Type;
      Section.Data.assign(Bytes.begin() + Data, Bytes.begin() + End);
      File.Sections.push_back(std::move(Section));
    }
    Offset = End;
  }
}

// Signature, length, header length and checksum: what makes a volume
// header one, whatever its file system.
std::string CheckVolumeHeader(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Limit) {
  const UINT64 Length = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  const UINTN HeaderLength = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  if (Length > Limit - Offset) {
    return "is " + Hex(Length) + " bytes long but only " + Hex(Limit - Offset) + " bytes are left (a truncated image?)";
  }
  if (HeaderLength < SMALLEST_VOLUME_HEADER || HeaderLength > Length || HeaderLength % 2 != 0) {
    return "has a header length of " + std::to_string(HeaderLength);
  }
  UINT16 Sum = 0;
  for (UINTN Index = 0; Index < HeaderLength; Index += 2) {
    Sum = static_cast<UINT16>(Sum + ReadLe(Bytes, Offset + Index, 2));
  }
  return Sum == 0 ? "" : "has a wrong header checksum";
}

void WalkVolume(WALK &Walk, const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Limit, int Parent,
                const std::string &Where, UINT64 FlashOffset, int Depth) {
  FIRMWARE_IMAGE &Image = Walk.Image;
  if (Limit - Offset < SMALLEST_VOLUME_HEADER ||
      ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE) {
    Image.Unreadable.push_back("the volume image " + Where + " holds no volume (no _FVH signature)");
    return;
  }
  const std::string Error = CheckVolumeHeader(Bytes, Offset, Limit);
  if (!Error.empty()) {
    Image.Unreadable.push_back("the volume " + Where + " " + Error);
    return;
  }
  FOUND_VOLUME Volume;
  Volume.Number = Image.Volumes.size();
  Volume.Parent = Parent;
  Volume.Where = Where;
  Volume.Offset = FlashOffset;
  Volume.Length = ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  Volume.FileSystem = GuidAt(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  const bool Ffs2 = GuidEquals(Volume.FileSystem, EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  VOLUME_AT Layout;
  const std::string LayoutError = Ffs2 ? ReadVolume(Bytes, Offset, Limit, "the volume " + Where, Layout) : "";
  Volume.Named = Ffs2 && LayoutError.empty() && Layout.Named;
  Volume.Name = Layout.Name;
  if (!Ffs2) {
    Volume.Bytes.assign(Bytes.begin() + Offset, Bytes.begin() + Offset + Volume.Length);
  }
  Image.Volumes.push_back(Volume);
  const std::string Text = VolumeText(Volume);
  if (GuidEquals(Volume.FileSystem, FFS3_GUID)) {
    Image.Unreadable.push_back(Text + " " + Where + " has the FFS3 file system, which this tool does not read");
  }
  if (!Ffs2) {
    return;
  }
  if (!LayoutError.empty()) {
    Image.Unreadable.push_back(LayoutError);
    return;
  }
  std::vector<FILE_AT> Files;
  UINTN FreeStart = 0;
  const std::string FilesError = ReadFiles(Bytes, Layout, Text, Files, FreeStart);
  if (!FilesError.empty()) {
    Image.Unreadable.push_back(FilesError);
  }
  for (const FILE_AT &At : Files) {
    if (!FileIsLive(At.Header.State, Layout.ErasePolarity) || At.Header.Type == EFI_FV_FILETYPE_FFS_PAD) {
      continue;
    }
    FOUND_FILE File;
    File.Volume = Volume.Number;
    File.Offset = At.Offset - Offset;
    File.Name = At.Header.Name;
    File.Type = At.Header.Type;
    if (File.Type != FILETYPE_RAW) {
      WalkSections(Walk, Bytes, At.Offset + sizeof(EFI_FFS_FILE_HEADER), At.Offset + At.Size, File,
                   FileText(File, Image), "", Depth);
    }
    Image.Files.push_back(std::move(File));
  }
}

}  // namespace

std::string VolumeText(const FOUND_VOLUME &Volume) {
  return "volume #" + std::to_string(Volume.Number) + " " + (Volume.Named ? FormatGuid(Volume.Name) : "(unnamed)");
}

std::string ReadFirmwareImage(const std::vector<UINT8> &Bytes, FIRMWARE_IMAGE &Image) {
  Image = FIRMWARE_IMAGE();
  UINTN Start = 0, End = Bytes.size();
  if (Bytes.size() >= FLASH_MAP0_OFFSET + 4 &&
      ReadLe(Bytes, FLASH_DESCRIPTOR_SIGNATURE_OFFSET, 4) == FLASH_DESCRIPTOR_SIGNATURE) {
    const UINTN Regions = ((ReadLe(Bytes, FLASH_MAP0_OFFSET, 4) >> 16) & 0xFF) << 4;
    const UINTN Entry = Regions + 4 * BIOS_REGION_ENTRY;
    if (Entry + 4 > Bytes.size()) {
      return "its flash descriptor's region table lies outside the image";
    }
    const UINT32 Region = static_cast<UINT32>(ReadLe(Bytes, Entry, 4));
    const UINT64 Base = static_cast<UINT64>(Region & 0x7FFF) << 12;
    const UINT64 Limit = (static_cast<UINT64>((Region >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (Base > Limit) {
      return "its flash descriptor has no BIOS region";
    }
    if (Limit >= Bytes.size()) {
      return "its flash descriptor's BIOS region (" + Hex(Base) + " to " + Hex(Limit) + ") ends past the image's " +
             Hex(Bytes.size()) + " bytes (a truncated image?)";
    }
    Image.Descriptor = true;
    Image.BiosBase = Start = Base;
    Image.BiosEnd = End = Limit + 1;
  }
  WALK Walk{Image};
  for (UINTN Offset = Start; End - Offset >= SMALLEST_VOLUME_HEADER;) {
    if (ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) == EFI_FVH_SIGNATURE) {
      const std::string Error = CheckVolumeHeader(Bytes, Offset, End);
      if (Error.empty()) {
        WalkVolume(Walk, Bytes, Offset, End, -1, "at image offset " + Hex(Offset), Offset, 0);
        Offset += ReadLe(Bytes, Offset + __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
        continue;
      }
      Image.Unreadable.push_back("the volume header at image offset " + Hex(Offset) + " " + Error);
    }
    Offset += VOLUME_SCAN_STEP;
  }
  if (Image.Volumes.empty()) {
    return Image.Unreadable.empty() ? "no firmware volume in it (no _FVH header at any 8-byte boundary" +
                                          std::string(Image.Descriptor ? " of its BIOS region)" : ")")
                                    : "no firmware volume could be read in it: " + Image.Unreadable.front();
  }
  return {};
}
