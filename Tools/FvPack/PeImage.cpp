/*
 * Follows a PE image from its DOS header to the magic of its optional header and gives the first
 * mismatch as a phrase, or an empty string when the image is PE32+. The read helper has no bounds
 * check, so each offset must be shown to lie inside the image before it is read.
 */
#include "PeImage.h"

namespace {

constexpr UINT16 DOS_SIGNATURE = 0x5A4D;          // "MZ"
constexpr UINTN DOS_NEW_HEADER_OFFSET = 0x3C;     // e_lfanew
constexpr UINT32 PE_SIGNATURE = 0x00004550;       // "PE\0\0"
constexpr UINTN COFF_HEADER_SIZE = 20;
constexpr UINTN COFF_OPTIONAL_HEADER_SIZE = 16;   // SizeOfOptionalHeader, within the COFF header
constexpr UINT16 PE32_PLUS_MAGIC = 0x020B;
constexpr UINT16 PE32_MAGIC = 0x010B;

UINT32 ReadLittleEndian(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Width) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value |= static_cast<UINT32>(Bytes[Offset + Index]) << (8 * Index);
  }
  return Value;
}

}  // namespace

std::string CheckPe32PlusImage(const std::vector<UINT8> &Image) {
  if (Image.size() < DOS_NEW_HEADER_OFFSET + 4 || ReadLittleEndian(Image, 0, 2) != DOS_SIGNATURE) {
    return "no MZ header";
  }
  // The offset comes from the file and can be up to 0xFFFFFFFF. It is compared with the size first
  // so that the subtraction cannot wrap; 4 + 20 + 2 = 26 bytes must follow it.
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
  return {};
}
