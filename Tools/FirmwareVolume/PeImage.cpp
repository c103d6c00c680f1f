/*
 * Walks a PE file from its first bytes to its section data and answers with the first mismatch as
 * a phrase, or with an empty string when there is none. Reads have no range check of their own, so
 * the order of the steps matters: each one first shows that the bytes it needs lie in the file.
 * Format, machine and subsystem are settled before the sections are measured, so an image of the
 * wrong kind is named as such even when its section data is also cut short.
 */
#include "PeImage.h"

#include "ByteFields.h"

namespace {

constexpr UINT16 DOS_SIGNATURE = 0x5A4D;          // "MZ"
constexpr UINTN DOS_NEW_HEADER_OFFSET = 0x3C;     // e_lfanew
constexpr UINT32 PE_SIGNATURE = 0x00004550;       // "PE\0\0"
// COFF offsets count from the end of the 4-byte PE signature, hence the PeOffset + 4 in front of
// them below.
constexpr UINTN COFF_HEADER_SIZE = 20;
constexpr UINTN COFF_OPTIONAL_HEADER_SIZE = 16;   // SizeOfOptionalHeader, within the COFF header
constexpr UINT16 PE32_PLUS_MAGIC = 0x020B;
constexpr UINT16 PE32_MAGIC = 0x010B;
constexpr UINT16 MACHINE_X64 = 0x8664;
constexpr UINTN OPTIONAL_SUBSYSTEM_OFFSET = 68;   // within the PE32+ optional header
constexpr UINTN OPTIONAL_SIZE_OF_HEADERS_OFFSET = 60;
constexpr UINTN COFF_SECTION_COUNT_OFFSET = 2;    // NumberOfSections, within the COFF header
constexpr UINTN SECTION_HEADER_SIZE = 40;
constexpr UINTN SECTION_RAW_SIZE_OFFSET = 16;     // SizeOfRawData, within a section header
constexpr UINTN SECTION_RAW_POINTER_OFFSET = 20;  // PointerToRawData
struct SUBSYSTEM_NAME {
  UINT16 Subsystem;
  const char *Name;
};

constexpr SUBSYSTEM_NAME SUBSYSTEM_NAMES[] = {
    {2, "a Windows GUI program"},
    {3, "a Windows console program"},
    {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, "an EFI application"},
    {EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, "an EFI boot-service driver"},
    {12, "an EFI runtime driver"},
    {13, "an EFI ROM image"},
};

// Width is at most 4, since the result is narrowed to 32 bits.
UINT32 ReadLittleEndian(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Width) {
  return static_cast<UINT32>(ReadLe(Bytes, Offset, Width));
}

const char *SubsystemName(UINT32 Subsystem) {
  for (const SUBSYSTEM_NAME &Entry : SUBSYSTEM_NAMES) {
    if (Entry.Subsystem == Subsystem) {
      return Entry.Name;
    }
  }
  return nullptr;
}

std::string SubsystemText(UINT32 Subsystem) {
  const char *Name = SubsystemName(Subsystem);
  return "subsystem " + std::to_string(Subsystem) + (Name != nullptr ? std::string(" (") + Name + ")" : "");
}

// Four digits, for a 16-bit field: 0x14C gives "0x014C", and bits above the low 16 would be
// dropped.
std::string HexText(UINT32 Value) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string Text = "0x";
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    Text += DIGITS[(Value >> Shift) & 0xF];
  }
  return Text;
}

// The headers and every section's data lie inside the file: a truncated
// copy, which the firmware refuses only when it loads it, is named here.
std::string CheckWithinFile(const std::vector<UINT8> &Image, UINTN PeOffset, UINTN OptionalHeaderSize) {
  const UINTN Size = Image.size();
  const std::string Cut = ", past the end of the file (" + std::to_string(Size) + " bytes; a truncated copy?)";
  const UINTN OptionalHeader = PeOffset + 4 + COFF_HEADER_SIZE;
  // Compared by subtraction, which cannot wrap: CheckEfiImage has already found the optional
  // header's start inside the file. Passing this test in turn keeps Table within Size for the next
  // one.
  if (OptionalHeaderSize > Size - OptionalHeader) {
    return "the optional header of " + std::to_string(OptionalHeaderSize) + " bytes ends" + Cut;
  }
  const UINTN Sections = ReadLittleEndian(Image, PeOffset + 4 + COFF_SECTION_COUNT_OFFSET, 2);
  const UINTN Table = OptionalHeader + OptionalHeaderSize;
  if (Sections * SECTION_HEADER_SIZE > Size - Table) {
    return "the section table (" + std::to_string(Sections) + " entries) ends" + Cut;
  }
  for (UINTN Index = 0; Index < Sections; Index++) {
    const UINTN Header = Table + Index * SECTION_HEADER_SIZE;
    const UINT64 RawSize = ReadLittleEndian(Image, Header + SECTION_RAW_SIZE_OFFSET, 4);
    const UINT64 RawStart = ReadLittleEndian(Image, Header + SECTION_RAW_POINTER_OFFSET, 4);
    // Both fields are 32 bits wide and added in 64, so the sum cannot wrap. Data at 1024 of 512
    // bytes ends at 1536 and fails in a file of 1500. A section with no raw data takes no room in
    // the file, so its pointer is not looked at.
    if (RawSize != 0 && RawStart + RawSize > Size) {
      std::string Name;
      // A name fills up to 8 bytes and has no terminator when it uses them all; the copy also
      // stops at the first byte that is not visible ASCII, which keeps the message printable.
      for (UINTN Char = 0; Char < 8 && Image[Header + Char] >= 0x21 && Image[Header + Char] <= 0x7E; Char++) {
        Name += static_cast<char>(Image[Header + Char]);
      }
      return "section " + std::to_string(Index + 1) + (Name.empty() ? "" : " (" + Name + ")") + " ends at byte " +
             std::to_string(RawStart + RawSize) + Cut;
    }
  }
  const UINTN SizeOfHeaders = ReadLittleEndian(Image, OptionalHeader + OPTIONAL_SIZE_OF_HEADERS_OFFSET, 4);
  if (SizeOfHeaders > Size) {
    return "the headers (SizeOfHeaders " + std::to_string(SizeOfHeaders) + ") end" + Cut;
  }
  return {};
}

}  // namespace

std::string CheckEfiImage(const std::vector<UINT8> &Image, UINT16 Subsystem) {
  // The size test comes first, as both this signature and the 4-byte field at 0x3C are read
  // without further checks: 64 bytes at least.
  if (Image.size() < DOS_NEW_HEADER_OFFSET + 4 || ReadLittleEndian(Image, 0, 2) != DOS_SIGNATURE) {
    return "no MZ header";
  }
  // Any 32-bit value can stand here, so it is compared with the file size before the subtraction
  // that would otherwise wrap.
  const UINTN PeOffset = ReadLittleEndian(Image, DOS_NEW_HEADER_OFFSET, 4);
  // The PE signature, the COFF header and the optional header's magic.
  if (PeOffset > Image.size() || Image.size() - PeOffset < 4 + COFF_HEADER_SIZE + 2) {
    return "the PE header lies outside the file";
  }
  if (ReadLittleEndian(Image, PeOffset, 4) != PE_SIGNATURE) {
    return "no PE signature";
  }
  const UINTN OptionalHeaderSize = ReadLittleEndian(Image, PeOffset + 4 + COFF_OPTIONAL_HEADER_SIZE, 2);
  if (OptionalHeaderSize < 2) {
    return "no optional header";
  }
  const UINT32 Magic = ReadLittleEndian(Image, PeOffset + 4 + COFF_HEADER_SIZE, 2);
  if (Magic == PE32_MAGIC) {
    return "a 32-bit PE32 image, not PE32+";
  }
  if (Magic != PE32_PLUS_MAGIC) {
    return "unknown optional header magic";
  }
  const UINT32 Machine = ReadLittleEndian(Image, PeOffset + 4, 2);
  if (Machine != MACHINE_X64) {
    return "built for machine " + HexText(Machine) + ", not x86-64 (0x8664)";
  }
  const UINTN OptionalHeader = PeOffset + 4 + COFF_HEADER_SIZE;
  // The declared size and the file must both reach byte 70 of the header (68 + 2). This also
  // covers SizeOfHeaders at 60, which CheckWithinFile reads later.
  if (OptionalHeaderSize < OPTIONAL_SUBSYSTEM_OFFSET + 2 ||
      Image.size() - OptionalHeader < OPTIONAL_SUBSYSTEM_OFFSET + 2) {
    return "the optional header ends before its subsystem field";
  }
  const UINT32 Found = ReadLittleEndian(Image, OptionalHeader + OPTIONAL_SUBSYSTEM_OFFSET, 2);
  if (Found != Subsystem) {
    // A console program offered as an application gives "subsystem 3 (a Windows console program),
    // not an EFI application (10)".
    const char *Wanted = SubsystemName(Subsystem);
    return SubsystemText(Found) + ", not " + (Wanted != nullptr ? Wanted : "subsystem") + " (" +
           std::to_string(Subsystem) + ")";
  }
  return CheckWithinFile(Image, PeOffset, OptionalHeaderSize);
}

std::string CheckEfiApplicationImage(const std::vector<UINT8> &Image) {
  return CheckEfiImage(Image, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
}
