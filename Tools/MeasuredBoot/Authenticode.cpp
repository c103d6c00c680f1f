// The steps are those of the PE/COFF specification's "Calculating the PE
// Image Hash", with the firmware's reading where PE/COFF leaves
// a choice: an image whose optional header has no certificate directory
// entry is hashed from after the checksum to the end of the headers, and
// sections are taken by PointerToRawData.
#include "Authenticode.h"

#include <algorithm>

#include "ByteFields.h"

namespace {

constexpr UINTN DOS_NEW_HEADER_OFFSET = 0x3C;            // e_lfanew
constexpr UINT32 PE_SIGNATURE = 0x00004550;              // "PE\0\0"
constexpr UINTN COFF_SECTION_COUNT_OFFSET = 2;           // within the COFF header
constexpr UINTN COFF_OPTIONAL_HEADER_SIZE_OFFSET = 16;
constexpr UINTN COFF_HEADER_SIZE = 20;
constexpr UINT16 PE32_PLUS_MAGIC = 0x020B;
// Within the PE32+ optional header.
constexpr UINTN OPTIONAL_SIZE_OF_HEADERS = 60;
constexpr UINTN OPTIONAL_CHECKSUM = 64;
constexpr UINTN OPTIONAL_DIRECTORY_COUNT = 108;
constexpr UINTN OPTIONAL_DIRECTORIES = 112;
// An index into the directory array, not a byte offset: the entry starts 4 * 8 = 32 bytes into the
// array, 144 bytes into the optional header.
constexpr UINTN SECURITY_DIRECTORY = 4;                  // the certificate table
constexpr UINTN DIRECTORY_SIZE = 8;
// A section header: 40 bytes, SizeOfRawData and PointerToRawData in it.
constexpr UINTN SECTION_HEADER_SIZE = 40;
constexpr UINTN SECTION_RAW_SIZE = 16;
constexpr UINTN SECTION_RAW_POINTER = 20;

// A stretch of the file holding one section's raw data, as byte offset and length.
struct RANGE {
  UINTN Start, Size;
};

}  // namespace

std::string AuthenticodeSha256(const std::vector<UINT8> &Image, SHA256_DIGEST &Digest) {
  const UINTN FileSize = Image.size();
  // The size test comes first, so both this read and that of e_lfanew stay inside the file.
  if (FileSize < DOS_NEW_HEADER_OFFSET + 4 || ReadLe(Image, 0, 2) != 0x5A4D) {
    return "no MZ header";
  }
  const UINTN Pe = ReadLe(Image, DOS_NEW_HEADER_OFFSET, 4);
  // Pe is compared with FileSize before the subtraction, which would wrap around for a larger Pe.
  if (Pe > FileSize || FileSize - Pe < 4 + COFF_HEADER_SIZE || ReadLe(Image, Pe, 4) != PE_SIGNATURE) {
    return "no PE signature inside the file";
  }
  const UINTN Optional = Pe + 4 + COFF_HEADER_SIZE;
  const UINTN OptionalSize = ReadLe(Image, Pe + 4 + COFF_OPTIONAL_HEADER_SIZE_OFFSET, 2);
  // Both the declared size and the bytes left in the file must reach the directories, which covers
  // the fixed fields read below.
  if (OptionalSize < OPTIONAL_DIRECTORIES || FileSize - Optional < OPTIONAL_DIRECTORIES ||
      ReadLe(Image, Optional, 2) != PE32_PLUS_MAGIC) {
    return "not a PE32+ image (no PE32+ optional header)";
  }
  const UINTN Directories = ReadLe(Image, Optional + OPTIONAL_DIRECTORY_COUNT, 4);
  // The count must be at least 5 for entry 4 to exist.
  const bool HasSecurity = Directories > SECURITY_DIRECTORY;
  const UINTN Security = Optional + OPTIONAL_DIRECTORIES + SECURITY_DIRECTORY * DIRECTORY_SIZE;
  const UINTN HeadersSize = ReadLe(Image, Optional + OPTIONAL_SIZE_OF_HEADERS, 4);
  const UINTN Sections = Optional + OptionalSize;
  const UINTN SectionCount = ReadLe(Image, Pe + 4 + COFF_SECTION_COUNT_OFFSET, 2);
  if (HasSecurity && (OptionalSize < Security + DIRECTORY_SIZE - Optional)) {
    return "the optional header ends inside its certificate table entry";
  }
  // Dividing the remaining bytes avoids multiplying out the table size. The lower bound on
  // HeadersSize keeps the subtractions in the hashing below from wrapping: with Pe at 0x40 and a
  // certificate entry at 0xE8, it must be at least 0xF0.
  if (HeadersSize > FileSize || Sections > FileSize || (FileSize - Sections) / SECTION_HEADER_SIZE < SectionCount ||
      HeadersSize < (HasSecurity ? Security + DIRECTORY_SIZE : Optional + OPTIONAL_CHECKSUM + 4)) {
    return "the headers (SizeOfHeaders " + std::to_string(HeadersSize) + ") do not fit the file of " +
           std::to_string(FileSize) + " bytes";
  }

  SHA256_HASH Hash;
  const UINTN Checksum = Optional + OPTIONAL_CHECKSUM;
  // The headers go in as pieces around the checksum and the certificate entry, since signing an
  // image changes both.
  Hash.Add(Image.data(), Checksum);
  if (HasSecurity) {
    Hash.Add(Image.data() + Checksum + 4, Security - (Checksum + 4));
    Hash.Add(Image.data() + Security + DIRECTORY_SIZE, HeadersSize - (Security + DIRECTORY_SIZE));
  } else {
    Hash.Add(Image.data() + Checksum + 4, HeadersSize - (Checksum + 4));
  }

  std::vector<RANGE> Raw;
  for (UINTN Index = 0; Index < SectionCount; Index++) {
    const UINTN Header = Sections + Index * SECTION_HEADER_SIZE;
    const RANGE Section = {ReadLe(Image, Header + SECTION_RAW_POINTER, 4), ReadLe(Image, Header + SECTION_RAW_SIZE, 4)};
    // Skipped before the bounds check, so an empty section may carry any pointer.
    if (Section.Size == 0) {
      continue;
    }
    if (Section.Start > FileSize || FileSize - Section.Start < Section.Size) {
      return "section " + std::to_string(Index + 1) + "'s raw data lies outside the file";
    }
    Raw.push_back(Section);
  }
  // The section table need not be in file order; sections with equal starts keep their table
  // order.
  std::stable_sort(Raw.begin(), Raw.end(), [](const RANGE &A, const RANGE &B) { return A.Start < B.Start; });
  // A running total of bytes, later used as the offset where trailing data begins.
  UINTN Hashed = HeadersSize;
  for (const RANGE &Section : Raw) {
    Hash.Add(Image.data() + Section.Start, Section.Size);
    Hashed += Section.Size;
  }
  const UINTN CertificatesSize = HasSecurity ? ReadLe(Image, Security + 4, 4) : 0;
  // The file's last CertificatesSize bytes stay out of the hash. With 0x800 bytes counted, a
  // 0x980-byte file and 0x100 of certificates, 0x80 bytes from 0x800 are added.
  if (FileSize > Hashed && FileSize - Hashed > CertificatesSize) {
    Hash.Add(Image.data() + Hashed, FileSize - Hashed - CertificatesSize);
  }
  // Digest is written only here, so a refused image leaves it untouched.
  Digest = Hash.Finish();
  return {};
}
