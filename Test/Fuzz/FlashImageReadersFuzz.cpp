// FlashImage's readers of untrusted images. The first byte picks one:
//   0  the code-image walk on the rest as it stands (volumes, files, the
//      LZMA section and its header)
//   1  the code-image walk on a code image framed here around the rest as
//      the unpacked main volume (its sections, the DXE volume, its files)
//   2  the variable-store walk
//   3  the PE checks, as an application and as a driver
//   4  the whole-image walk (flash descriptor, volumes at any 8-byte
//      boundary, nested volumes, LZMA, Brotli and CRC32 sections)
//   5  the Brotli section decoder
//   6  the PCD database reader: the next byte picks PEI (even) or DXE
//   7  the board image findings on the rest as a unified image
// A refusal is one line of printable text. An accepted image is written
// as the tool writes it (a file added to the DXE volume, the loader's boot
// option added to the store, the image packed into a volume) and read
// again: it must read as before plus what was written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BoardImageCommand.h"
#include "Brotli.h"
#include "CodeImage.h"
#include "ImageBytes.h"
#include "FuzzHarness.h"
#include "ImageWalk.h"
#include "LoadOption.h"
#include "Lzma.h"
#include "PcdDatabase.h"
#include "PeImage.h"
#include "VariableStore.h"
#include "VolumeImage.h"
#include "VolumeReader.h"

namespace {

// The loader's file and the DXE volume, written out here.
constexpr EFI_GUID ADDED_FILE = {0xB08B403D, 0x827F, 0x4500, {0x86, 0x1C, 0x17, 0xE2, 0x00, 0x54, 0x8B, 0x63}};
constexpr EFI_GUID DXE_VOLUME = {0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
constexpr EFI_GUID GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT8 FFS2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                            0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr UINT8 LZMA_GUID[16] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

void CheckMessage(const std::string &Message) {
  FUZZ_CHECK(!Message.empty() && Message.size() < 1000);
  for (const char Character : Message) {
    FUZZ_CHECK(Character >= 0x20 && Character <= 0x7E);
  }
}

// An FFS2 volume of Length bytes, erase polarity 1, holding Body after its
// 72-byte header (one block run of 8-byte blocks), erased after it.
BYTES Volume(size_t Length, const BYTES &Body) {
  BYTES Bytes(Length, 0xFF);
  std::memset(Bytes.data(), 0, 72);
  std::memcpy(&Bytes[16], FFS2, 16);
  PutLe(Bytes, 32, Length, 8);
  PutLe(Bytes, 40, 0x4856465F, 4);  // "_FVH"
  PutLe(Bytes, 44, 0x0004FEFF, 4);  // every capability and status, erase polarity 1
  PutLe(Bytes, 48, 72, 2);
  Bytes[55] = 2;
  PutLe(Bytes, 56, Length / 8, 4);
  PutLe(Bytes, 60, 8, 4);
  UINT16 Sum = 0;
  for (size_t Offset = 0; Offset < 72; Offset += 2) Sum = static_cast<UINT16>(Sum + Bytes[Offset] + (Bytes[Offset + 1] << 8));
  PutLe(Bytes, 50, static_cast<UINT16>(0x10000 - Sum), 2);
  if (!Body.empty()) std::memcpy(&Bytes[72], Body.data(), Body.size());
  return Bytes;
}

// A code image whose main volume's one file holds Unpacked as an LZMA
// section (a 64 KiB dictionary), followed by an empty SEC volume.
bool FrameCodeImage(const BYTES &Unpacked, BYTES &Code) {
  BYTES Compressed;
  if (!LzmaCompress(Unpacked, LZMA_HEADER{0x5D, 1u << 16, 0}, Compressed).empty()) return false;
  BYTES Section(24 + Compressed.size());
  if (Section.size() >= 0xFFFFFF - 24) return false;
  PutLe(Section, 0, Section.size(), 3);
  Section[3] = 0x02;
  std::memcpy(&Section[4], LZMA_GUID, 16);
  PutLe(Section, 20, 24, 2);
  PutLe(Section, 22, 1, 2);
  std::memcpy(&Section[24], Compressed.data(), Compressed.size());
  BYTES File(24 + Section.size(), 0);
  File[0] = 0x5A;  // a name
  File[18] = 0x0B;
  PutLe(File, 20, File.size(), 3);
  File[17] = 0xAA;
  UINT8 Sum = 0;
  for (size_t Index = 0; Index < 24; Index++) Sum = static_cast<UINT8>(Sum + File[Index]);
  File[16] = static_cast<UINT8>(0x100 - (Sum - 0xAA));
  File[23] = 0xF8;  // header construction, header valid, data valid; erase polarity 1
  std::memcpy(&File[24], Section.data(), Section.size());
  Code = Volume(AlignUp(72 + File.size(), 8) + 64, File);
  const BYTES Sec = Volume(80, {});
  Code.insert(Code.end(), Sec.begin(), Sec.end());
  return true;
}

// A file written into the DXE volume must read back as one more file,
// everything else of the unpacked volume as it was.
void RoundTripCode(const BYTES &Code, const CODE_IMAGE &Image) {
  FUZZ_CHECK(Image.DxeVolumeOffset + Image.DxeVolumeLength <= Image.Uncompressed.size());
  FUZZ_CHECK(Image.DxeFilesEnd <= Image.DxeVolumeLength);
  FUZZ_CHECK(Image.FileOffset < Image.MainVolumeLength && Image.MainVolumeLength < Code.size());
  VOLUME_FILE File;
  File.Name = ADDED_FILE;
  File.UiName = u"Added";
  File.Image.assign(64, 0x4D);
  BYTES Result;
  CODE_IMAGE_REPORT Report;
  const std::string Error = AddFilesToCodeImage(Code, Image, {File}, Result, Report);
  if (!Error.empty()) {
    CheckMessage(Error);
    return;
  }
  FUZZ_CHECK(Result.size() == Code.size());
  FUZZ_CHECK(std::memcmp(&Result[Image.MainVolumeLength], &Code[Image.MainVolumeLength],
                         Code.size() - Image.MainVolumeLength) == 0);
  CODE_IMAGE Again;
  FUZZ_CHECK(ParseCodeImage(Result, Again).empty());
  FUZZ_CHECK(Again.MainVolumeLength == Image.MainVolumeLength && Again.FileOffset == Image.FileOffset);
  FUZZ_CHECK(Again.DxeVolumeOffset == Image.DxeVolumeOffset && Again.DxeVolumeLength == Image.DxeVolumeLength);
  FUZZ_CHECK(Again.Uncompressed.size() == Image.Uncompressed.size());
  FUZZ_CHECK(Again.DxeFileNames.size() == Image.DxeFileNames.size() + 1);
  for (size_t Index = 0; Index < Image.DxeFileNames.size(); Index++) {
    FUZZ_CHECK(std::memcmp(&Again.DxeFileNames[Index], &Image.DxeFileNames[Index], sizeof(EFI_GUID)) == 0);
  }
  FUZZ_CHECK(std::memcmp(&Again.DxeFileNames.back(), &ADDED_FILE, sizeof(EFI_GUID)) == 0);
  const size_t From = Image.DxeVolumeOffset + Image.DxeFilesEnd;
  const size_t To = Again.DxeVolumeOffset + Again.DxeFilesEnd;
  FUZZ_CHECK(From < To && To <= Again.Uncompressed.size());
  FUZZ_CHECK(std::memcmp(Again.Uncompressed.data(), Image.Uncompressed.data(), From) == 0);
  FUZZ_CHECK(std::memcmp(&Again.Uncompressed[To], &Image.Uncompressed[To], Image.Uncompressed.size() - To) == 0);
}

void ReadCode(const BYTES &Code) {
  CODE_IMAGE Image;
  const std::string Error = ParseCodeImage(Code, Image);
  if (!Error.empty()) {
    CheckMessage(Error);
    return;
  }
  RoundTripCode(Code, Image);
}

UINT16 OrderEntry(const std::vector<UINT8> &Data, size_t Index) {
  return static_cast<UINT16>(Data[2 * Index] | (Data[2 * Index + 1] << 8));
}

// The loader's option written into the store must read back as the store's
// variables, a replaced copy retired, then the option and BootOrder with
// it first and the old order after it.
void ReadStore(const BYTES &Vars) {
  VARIABLE_STORE Store;
  std::string Error = ParseVariableStore(Vars, Store);
  if (!Error.empty()) {
    CheckMessage(Error);
    return;
  }
  // What an accepted store is, read here from the volume and store headers.
  FUZZ_CHECK(Vars.size() >= 72 && Le(Vars, 32, 8) <= Vars.size());
  FUZZ_CHECK(Store.StoreOffset == Le(Vars, 48, 2) && Store.StoreOffset + 28 <= Store.StoreEnd);
  FUZZ_CHECK(Store.StoreEnd == Store.StoreOffset + Le(Vars, Store.StoreOffset + 16, 4) && Store.StoreEnd <= Le(Vars, 32, 8));
  FUZZ_CHECK(Store.FreeOffset >= Store.StoreOffset + 28 && Store.FreeOffset <= Store.StoreEnd);
  for (size_t Index = Store.FreeOffset; Index < Store.StoreEnd; Index++) FUZZ_CHECK(Vars[Index] == 0xFF);
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    FUZZ_CHECK(Le(Vars, Variable.Offset, 2) == 0x55AA && Variable.Offset % 4 == 0);
    const UINT64 NameSize = Le(Vars, Variable.Offset + 36, 4), DataSize = Le(Vars, Variable.Offset + 40, 4);
    FUZZ_CHECK(DataSize == Variable.Data.size() && Variable.Offset + 60 + NameSize + DataSize <= Store.FreeOffset);
  }
  const BYTES Option = BuildLoadOption(1, u"CorvaneLoader", FvFilePath(DXE_VOLUME, ADDED_FILE), Ucs2Bytes(u"ab"));
  BYTES Result;
  BOOT_OPTION_REPORT Report;
  Error = AddBootOption(Vars, Store, Option, Result, Report);
  if (!Error.empty()) {
    CheckMessage(Error);
    return;
  }
  VARIABLE_STORE Again;
  FUZZ_CHECK(ParseVariableStore(Result, Again).empty());
  FUZZ_CHECK(Again.Variables.size() == Store.Variables.size() + 2);
  for (size_t Index = 0; Index < Store.Variables.size(); Index++) {
    const VARIABLE_FOUND &Old = Store.Variables[Index];
    const VARIABLE_FOUND &New = Again.Variables[Index];
    FUZZ_CHECK(New.Offset == Old.Offset && New.Name == Old.Name && New.Data == Old.Data);
    FUZZ_CHECK(New.State == Old.State || New.State == (Old.State & 0xFD));
  }
  const VARIABLE_FOUND &Added = Again.Variables[Store.Variables.size()];
  const VARIABLE_FOUND &Order = Again.Variables[Store.Variables.size() + 1];
  FUZZ_CHECK(Added.Live && Added.Data == Option && Added.Offset == Store.FreeOffset);
  FUZZ_CHECK(Order.Live && Order.Name == u"BootOrder" && Order.Offset % 4 == 0);
  FUZZ_CHECK(Order.Data.size() >= 2 && OrderEntry(Order.Data, 0) == Report.OptionNumber);
  static const char16_t DIGITS[] = u"0123456789ABCDEF";
  std::u16string Name = u"Boot";
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name += DIGITS[(Report.OptionNumber >> Shift) & 0xF];
  FUZZ_CHECK(Added.Name == Name);
  // Of the global variables the boot manager reads, one live option of the
  // loader and one live BootOrder: the new ones.
  size_t Loaders = 0, Orders = 0;
  for (const VARIABLE_FOUND &Variable : Again.Variables) {
    if (!Variable.Live || std::memcmp(&Variable.VendorGuid, &GLOBAL_VARIABLE, sizeof(EFI_GUID)) != 0) continue;
    Orders += Variable.Name == u"BootOrder";
    bool IsOption = Variable.Name.size() == 8 && Variable.Name.rfind(u"Boot", 0) == 0;
    for (size_t Index = 4; IsOption && Index < 8; Index++) {
      IsOption = (Variable.Name[Index] >= u'0' && Variable.Name[Index] <= u'9') ||
               (Variable.Name[Index] >= u'A' && Variable.Name[Index] <= u'F');
    }
    Loaders += IsOption && LoadOptionFilePath(Variable.Data) == LoadOptionFilePath(Added.Data);
  }
  FUZZ_CHECK(Orders == 1 && Loaders == 1);
}

// An accepted image, packed into a volume, reads back whole and is
// accepted again.
void CheckImage(const BYTES &Image) {
  for (const UINT16 Subsystem : {EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER}) {
    const std::string Error = CheckEfiImage(Image, Subsystem);
    if (!Error.empty()) {
      CheckMessage(Error);
      continue;
    }
    VOLUME_LAYOUT Layout;
    BYTES Packed;
    FUZZ_CHECK(BuildVolume(Layout, {VOLUME_FILE{ADDED_FILE, u"Added", Image}}, Packed).empty());
    const VolumeReader::VOLUME_FOUND Found = VolumeReader::Read(Packed);
    FUZZ_CHECK(Found.Problems.empty() && Found.Files.size() == 1 && Found.Files[0].Pe32 == Image);
    FUZZ_CHECK(CheckEfiImage(Found.Files[0].Pe32, Subsystem).empty());
  }
}

// Every volume found lies in its container and names an earlier parent;
// every file a volume found; every message is one printable line.
void WalkImage(const BYTES &Bytes) {
  FIRMWARE_IMAGE Image;
  const std::string Error = ReadFirmwareImage(Bytes, Image);
  if (!Error.empty()) {
    CheckMessage(Error);
    FUZZ_CHECK(Image.Volumes.empty());
    return;
  }
  FUZZ_CHECK(!Image.Volumes.empty());
  for (const std::string &Unreadable : Image.Unreadable) CheckMessage(Unreadable);
  for (size_t Index = 0; Index < Image.Volumes.size(); Index++) {
    const FOUND_VOLUME &Volume = Image.Volumes[Index];
    FUZZ_CHECK(Volume.Number == Index && Volume.Parent < static_cast<int>(Index) && Volume.Length >= 72);
    FUZZ_CHECK(Volume.Parent >= 0 || Volume.Offset + Volume.Length <= Bytes.size());
    FUZZ_CHECK(Volume.Bytes.empty() || Volume.Bytes.size() == Volume.Length);
  }
  for (const FOUND_FILE &File : Image.Files) {
    FUZZ_CHECK(File.Volume < Image.Volumes.size() && File.Offset + 24 <= Image.Volumes[File.Volume].Length);
  }
}

// An accepted stream gives exactly the size its header says.
void UnpackBrotli(const BYTES &Bytes) {
  BYTES Output;
  const std::string Error = BrotliSectionDecompress(Bytes.data(), Bytes.size(), Output);
  if (!Error.empty()) {
    CheckMessage(Error);
    FUZZ_CHECK(Output.empty());
    return;
  }
  FUZZ_CHECK(Bytes.size() >= 16 && Output.size() == Le(Bytes, 0, 8));
}

// An accepted database has the header's counts of tokens and DynamicEx
// entries, and numbers alone as either phase.
void ReadDatabase(const BYTES &Bytes) {
  if (Bytes.empty()) return;
  const PCD_PHASE Phase = Bytes[0] % 2 == 0 ? PCD_PHASE::Pei : PCD_PHASE::Dxe;
  const BYTES Database(Bytes.begin() + 1, Bytes.end());
  PCD_DATABASE Read;
  const std::string Error = ReadPcdDatabase(Database, Phase, Read);
  if (!Error.empty()) {
    CheckMessage(Error);
    FUZZ_CHECK(Read.Tokens.empty() && Read.ExTokens.empty());
    return;
  }
  FUZZ_CHECK(Database.size() >= 80 && Read.Tokens.size() == Le(Database, 68, 2) &&
             Read.ExTokens.size() == Le(Database, 70, 2));
  std::vector<PCD_TOKEN> Tokens;
  const std::string Numbering =
      Phase == PCD_PHASE::Pei ? NumberPcdTokens(Read, PCD_DATABASE(), Tokens) : NumberPcdTokens(PCD_DATABASE(), Read, Tokens);
  if (!Numbering.empty()) {
    CheckMessage(Numbering);
    return;
  }
  FUZZ_CHECK(Tokens.size() == Read.Tokens.size());
  for (size_t Index = 0; Index < Tokens.size(); Index++) FUZZ_CHECK(Tokens[Index].Number == Index + 1);
}

// Exit 0, 1 or 2; every line printable; a verdict last, or one error line.
void JudgeBoard(const BYTES &Bytes) {
  std::ostringstream Output, Errors;
  const int Status = CheckBoardImageBytes(Bytes, Output, Errors);
  FUZZ_CHECK(Status >= 0 && Status <= 2);
  std::istringstream Lines(Output.str().empty() ? Errors.str() : Output.str());
  std::string Line, Last;
  while (std::getline(Lines, Line)) {
    for (const char Character : Line) FUZZ_CHECK(Character >= 0x20 && Character <= 0x7E);
    Last = Line;
  }
  FUZZ_CHECK(Output.str().empty() ? Status == 2 && !Errors.str().empty() : Last.rfind("verdict: ", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const BYTES Rest(Data + 1, Data + Size);
  switch (Data[0] % 8) {
  case 0: ReadCode(Rest); break;
  case 1: {
    BYTES Code;
    if (FrameCodeImage(Rest, Code)) ReadCode(Code);
    break;
  }
  case 2: ReadStore(Rest); break;
  case 3: CheckImage(Rest); break;
  case 4: WalkImage(Rest); break;
  case 5: UnpackBrotli(Rest); break;
  case 6: ReadDatabase(Rest); break;
  default: JudgeBoard(Rest); break;
  }
  return 0;
}
