// Writes the seed corpus of FlashImageReadersFuzz, Test/Fuzz/Corpus/FlashImageReaders,
// cut from Debian's OVMF images (package ovmf): small pieces of the real
// layouts, each the first byte that picks the reader and then
//   code-unpacked  (1) the unpacked main volume's first section and a DXE
//                  volume of the real header and first files, two small
//                  real driver files and 256 bytes of free space
//   code-image     (0) a code image of the real main volume's header, file
//                  and section headers around code-unpacked, compressed
//                  with the real LZMA properties (a 64 KiB dictionary), and
//                  the real SEC volume's header cut to itself
//   store-secure   (2) the snakeoil store's header and a few of its
//                  variables (certdb, MTC, Timeout, Boot0000 to Boot0002,
//                  and the deleted copies of those names), 320 erased bytes
//   store-empty    (2) the stock store's header and 256 erased bytes
//   pe-driver      (3) the smallest PE32 image among the DXE volume's files
//   image-nested   (4) store-empty's store and code-image as one unified
//                  image: a volume nested in an LZMA section
//   brotli-section (5) a Brotli-compressed section's data: the size header
//                  (55 bytes, no scratch size) and the stream Debian's
//                  brotli tool (-q 11) writes for "CorvaneLoader" thrice
//                  and once more, space-separated
//   pcd-pei        (6) the real PEI PCD database (the PCD PEIM's raw
//                  section), as the PEI database
//   pcd-dxe        (6) the real DXE PCD database (the PCD driver's), as the
//                  DXE database
//   board-image    (7) image-nested's image, for the findings on it
//
//   FlashImageSeeds DIR           writes DIR/<seed> for every seed
//   FlashImageSeeds --check DIR   fails unless every seed in DIR is as written here
// Exit status 77 when Debian's images are not there.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CodeImage.h"
#include "ImageBytes.h"
#include "FileIo.h"
#include "ImageWalk.h"
#include "Lzma.h"
#include "VariableStore.h"

namespace {

BYTES Slice(const BYTES &Bytes, size_t Offset, size_t Length) {
  return BYTES(Bytes.begin() + Offset, Bytes.begin() + Offset + Length);
}

size_t Align(size_t Value, size_t To) { return (Value + To - 1) / To * To; }

// A volume header (and whatever precedes Length in Bytes) given Length,
// its checksum made good again.
void ResizeVolume(BYTES &Volume, size_t Length) {
  Volume.resize(Length, 0xFF);
  PutLe(Volume, 32, Length, 8);
  const size_t HeaderLength = Le(Volume, 48, 2);
  PutLe(Volume, 50, 0, 2);
  UINT16 Sum = 0;
  for (size_t Offset = 0; Offset < HeaderLength; Offset += 2) Sum = static_cast<UINT16>(Sum + Le(Volume, Offset, 2));
  PutLe(Volume, 50, static_cast<UINT16>(0x10000 - Sum), 2);
}

// The real DXE volume's header and files up to its first large one, then
// its two smallest driver files, and 256 bytes of free space.
BYTES DxeVolumeCut(const CODE_IMAGE &Image) {
  const BYTES Dxe = Slice(Image.Uncompressed, Image.DxeVolumeOffset, Image.DxeVolumeLength);
  std::vector<std::pair<size_t, size_t>> Files;  // offset, size
  for (size_t Offset = Le(Dxe, 48, 2); Offset + 24 <= Image.DxeFilesEnd; Offset = Align(Offset + Le(Dxe, Offset + 20, 3), 8)) {
    Files.emplace_back(Offset, Le(Dxe, Offset + 20, 3));
  }
  BYTES Cut = Slice(Dxe, 0, Le(Dxe, 48, 2));
  size_t Index = 0;
  for (; Index < Files.size() && Files[Index].second < 1024; Index++) {
    Cut.resize(Align(Cut.size(), 8), 0xFF);
    const BYTES File = Slice(Dxe, Files[Index].first, Files[Index].second);
    Cut.insert(Cut.end(), File.begin(), File.end());
  }
  for (int Taken = 0; Taken < 2; Taken++) {
    size_t Smallest = 0;
    for (size_t Other = Index; Other < Files.size(); Other++) {
      if (Dxe[Files[Other].first + 18] == 0x07 && (Smallest == 0 || Files[Other].second < Files[Smallest].second)) Smallest = Other;
    }
    Cut.resize(Align(Cut.size(), 8), 0xFF);
    const BYTES File = Slice(Dxe, Files[Smallest].first, Files[Smallest].second);
    Cut.insert(Cut.end(), File.begin(), File.end());
    Files[Smallest].second = ~size_t{0};
  }
  ResizeVolume(Cut, Align(Cut.size(), 8) + 256);
  return Cut;
}

BYTES CodeUnpacked(const CODE_IMAGE &Image) {
  BYTES Unpacked = Slice(Image.Uncompressed, 0, Align(Le(Image.Uncompressed, 0, 3), 4));
  const BYTES Volume = DxeVolumeCut(Image);
  BYTES Section(4);
  PutLe(Section, 0, 4 + Volume.size(), 3);
  Section[3] = 0x17;
  Section.insert(Section.end(), Volume.begin(), Volume.end());
  Unpacked.insert(Unpacked.end(), Section.begin(), Section.end());
  return Unpacked;
}

BYTES CodeImageCut(const BYTES &Code, const CODE_IMAGE &Image, const BYTES &Unpacked) {
  LZMA_HEADER Like = Image.Lzma;
  Like.DictionarySize = 1u << 16;
  BYTES Compressed;
  if (!LzmaCompress(Unpacked, Like, Compressed).empty()) return {};
  BYTES Main = Slice(Code, 0, Image.SectionOffset + Image.SectionDataOffset);
  Main.insert(Main.end(), Compressed.begin(), Compressed.end());
  PutLe(Main, Image.SectionOffset, Main.size() - Image.SectionOffset, 3);
  const size_t FileSize = Main.size() - Image.FileOffset;
  PutLe(Main, Image.FileOffset + 20, FileSize, 3);
  // The file's header checksum, its state and file checksum left out.
  Main[Image.FileOffset + 16] = 0;
  UINT8 Sum = 0;
  for (size_t Index = 0; Index < 24; Index++) {
    if (Index != 17 && Index != 23) Sum = static_cast<UINT8>(Sum + Main[Image.FileOffset + Index]);
  }
  Main[Image.FileOffset + 16] = static_cast<UINT8>(0x100 - Sum);
  ResizeVolume(Main, Align(Main.size(), 8) + 64);
  // The SEC volume's header and the pad file holding its extended header.
  const size_t Sec0 = Image.MainVolumeLength;
  const size_t Extended = Le(Code, Sec0 + 52, 2);
  size_t SecLength = Le(Code, Sec0 + 48, 2);
  if (Extended != 0) SecLength = Extended + Le(Code, Sec0 + Extended + 16, 4);
  BYTES Sec = Slice(Code, Sec0, SecLength);
  ResizeVolume(Sec, Align(Sec.size(), 8) + 8);
  Main.insert(Main.end(), Sec.begin(), Sec.end());
  return Main;
}

// The store's header and the variables Picked (by their index), then Free
// erased bytes.
BYTES StoreCut(const BYTES &Vars, const std::vector<std::u16string> &Picked, size_t Free) {
  VARIABLE_STORE Store;
  if (!ParseVariableStore(Vars, Store).empty()) return {};
  BYTES Cut = Slice(Vars, 0, Store.StoreOffset + 28);
  for (const std::u16string &Name : Picked) {
    for (const VARIABLE_FOUND &Variable : Store.Variables) {
      if (Variable.Name != Name) continue;
      Cut.resize(Align(Cut.size(), 4), 0xFF);
      const BYTES Bytes = Slice(Vars, Variable.Offset, 60 + 2 * (Variable.Name.size() + 1) + Variable.Data.size());
      Cut.insert(Cut.end(), Bytes.begin(), Bytes.end());
    }
  }
  Cut.resize(Align(Cut.size(), 4) + Free, 0xFF);
  PutLe(Cut, Store.StoreOffset + 16, Cut.size() - Store.StoreOffset, 4);
  PutLe(Cut, 32, Cut.size(), 8);
  return Cut;
}

BYTES SmallestDriverImage(const CODE_IMAGE &Image) {
  const BYTES Dxe = Slice(Image.Uncompressed, Image.DxeVolumeOffset, Image.DxeVolumeLength);
  BYTES Smallest;
  for (size_t Offset = Le(Dxe, 48, 2); Offset + 24 <= Image.DxeFilesEnd; Offset = Align(Offset + Le(Dxe, Offset + 20, 3), 8)) {
    const size_t End = Offset + Le(Dxe, Offset + 20, 3);
    for (size_t Section = Offset + 24; Dxe[Offset + 18] == 0x07 && Section + 4 <= End;
         Section = Align(Section + Le(Dxe, Section, 3), 4)) {
      const size_t Size = Le(Dxe, Section, 3);
      if (Size < 4) break;
      if (Dxe[Section + 3] == 0x10 && (Smallest.empty() || Size - 4 < Smallest.size())) Smallest = Slice(Dxe, Section + 4, Size - 4);
    }
  }
  return Smallest;
}

// The raw section of the image's PCD PEIM (Type 0x06) or PCD driver
// (0x07) that starts with the database signature.
BYTES PcdDatabaseCut(const BYTES &Code, UINT8 FileType) {
  static const UINT8 SIGNATURE[16] = {0x3C, 0x19, 0x7D, 0x3C, 0x2C, 0x68, 0x14, 0x4C,
                                      0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E};
  FIRMWARE_IMAGE Image;
  if (!ReadFirmwareImage(Code, Image).empty()) return {};
  for (const FOUND_FILE &File : Image.Files) {
    for (const FOUND_SECTION &Section : File.Sections) {
      if (File.Type == FileType && Section.Type == 0x19 && Section.Data.size() >= 16 &&
          std::memcmp(Section.Data.data(), SIGNATURE, 16) == 0) {
        BYTES Cut = {static_cast<UINT8>(FileType == 0x06 ? 0 : 1)};
        Cut.insert(Cut.end(), Section.Data.begin(), Section.Data.end());
        return Cut;
      }
    }
  }
  return {};
}

BYTES Seed(UINT8 Reader, const BYTES &Bytes) {
  BYTES Seed = {Reader};
  Seed.insert(Seed.end(), Bytes.begin(), Bytes.end());
  return Seed;
}

BYTES Unified(BYTES Vars, const BYTES &Code) {
  Vars.insert(Vars.end(), Code.begin(), Code.end());
  return Vars;
}

const BYTES BROTLI_SECTION = {55,   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0xa1, 0xb0, 0x01, 0xc0, 0xef, 0x48, 0x9d, 0xfa,
                              0xdc, 0xf1, 0x7a, 0x28, 0xec, 0x4d, 0x4e, 0x33, 0x91, 0xb9, 0xc9, 0x69,
                              0x90, 0xb0, 0x32, 0x3b, 0xe1, 0x54, 0x3c, 0xc0, 0xd0, 0x5b, 0xa4, 0x0d};

}  // namespace

int main(int Argc, char **Argv) {
  const bool Check = Argc == 3 && std::string(Argv[1]) == "--check";
  if (Argc != 2 && !Check) {
    std::fprintf(stderr, "usage: %s [--check] CORPUS_DIR\n", Argv[0]);
    return 2;
  }
  const std::string Directory = Argv[Argc - 1];
  BYTES Code, Secure, Empty;
  std::string Error;
  if (!ReadWholeFile("/usr/share/OVMF/OVMF_CODE_4M.fd", Code, Error) ||
      !ReadWholeFile("/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", Secure, Error) ||
      !ReadWholeFile("/usr/share/OVMF/OVMF_VARS_4M.fd", Empty, Error)) {
    std::printf("SKIPPED: %s (Debian package ovmf)\n", Error.c_str());
    return 77;
  }
  CODE_IMAGE Image;
  Error = ParseCodeImage(Code, Image);
  if (!Error.empty()) {
    std::fprintf(stderr, "FlashImageSeeds: OVMF_CODE_4M.fd: %s\n", Error.c_str());
    return 1;
  }
  const BYTES Unpacked = CodeUnpacked(Image);
  const std::vector<std::pair<std::string, BYTES>> Seeds = {
      {"code-unpacked", Seed(1, Unpacked)},
      {"code-image", Seed(0, CodeImageCut(Code, Image, Unpacked))},
      {"store-secure", Seed(2, StoreCut(Secure, {u"certdb", u"MTC", u"Boot0000", u"Timeout", u"Boot0001", u"Boot0002"}, 320))},
      {"store-empty", Seed(2, StoreCut(Empty, {}, 256))},
      {"pe-driver", Seed(3, SmallestDriverImage(Image))},
      {"image-nested", Seed(4, Unified(StoreCut(Empty, {}, 256), CodeImageCut(Code, Image, Unpacked)))},
      {"brotli-section", Seed(5, BROTLI_SECTION)},
      {"pcd-pei", Seed(6, PcdDatabaseCut(Code, 0x06))},
      {"pcd-dxe", Seed(6, PcdDatabaseCut(Code, 0x07))},
      {"board-image", Seed(7, Unified(StoreCut(Empty, {}, 256), CodeImageCut(Code, Image, Unpacked)))},
  };
  int Failed = 0;
  for (const auto &[Name, Contents] : Seeds) {
    const std::string Path = Directory + "/" + Name;
    if (Contents.size() < 2) {
      std::fprintf(stderr, "FlashImageSeeds: no seed %s from these images\n", Name.c_str());
      Failed = 1;
    } else if (Check) {
      std::ifstream Stream(Path, std::ios::binary);
      const BYTES Stored{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
      if (Stored != Contents) {
        std::fprintf(stderr, "FlashImageSeeds: %s is not as written here; run FlashImageSeeds %s\n", Path.c_str(),
                     Directory.c_str());
        Failed = 1;
      }
    } else if (!(Error = WriteAtomically(Path, Contents)).empty()) {
      std::fprintf(stderr, "FlashImageSeeds: %s\n", Error.c_str());
      Failed = 1;
    } else {
      std::printf("%s: %zu bytes\n", Path.c_str(), Contents.size());
    }
  }
  return Failed;
}
