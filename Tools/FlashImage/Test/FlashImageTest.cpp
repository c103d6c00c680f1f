// FlashImage on Debian's OVMF images: the outputs are read back by a
// reader of their own (raw offsets and literals of the PI and UEFI
// specifications, liblzma for the compressed volume, the FV reader of
// FvPack's tests), the image is compared with the original byte for byte
// outside what had to change, and every bad input is refused with a
// message and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <fstream>
#include <iterator>
#include <lzma.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "CodeImage.h"
#include "FileIo.h"
#include "FlashImageCommand.h"
#include "LoadOption.h"
#include "TestImages.h"
#include "Ucs2Text.h"
#include "VariableStore.h"
#include "VolumeReader.h"

namespace {

using BYTES = std::vector<uint8_t>;

constexpr const char CODE_4M[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char VARS_4M[] = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char CODE_SECURE[] = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd";
constexpr const char VARS_SECURE[] = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd";
constexpr const char UNIFIED[] = "/usr/share/ovmf/OVMF.fd";
// The 2 MiB build's pair: 1,966,080 and 131,072 bytes.
constexpr const char CODE_2M[] = "/usr/share/OVMF/OVMF_CODE.fd";
constexpr const char VARS_2M[] = "/usr/share/OVMF/OVMF_VARS.fd";

constexpr VolumeReader::GUID_BYTES LZMA_SECTION = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                                   0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};
constexpr VolumeReader::GUID_BYTES DXE_VOLUME = {0xC9, 0xBD, 0xB8, 0x7C, 0xEB, 0xF8, 0x34, 0x4F,
                                                 0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1};
constexpr VolumeReader::GUID_BYTES LOADER_FILE = {0x3D, 0x40, 0x8B, 0xB0, 0x7F, 0x82, 0x00, 0x45,
                                                  0x86, 0x1C, 0x17, 0xE2, 0x00, 0x54, 0x8B, 0x63};
constexpr VolumeReader::GUID_BYTES PAYLOAD_FILE = {0x83, 0xF0, 0xB3, 0xFB, 0x87, 0x57, 0xAF, 0x45,
                                                   0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20};
constexpr VolumeReader::GUID_BYTES DRIVER_FILE = {0x14, 0x8E, 0x2F, 0x6B, 0x7A, 0x3D, 0x59, 0x4C,
                                                  0xA1, 0xE0, 0x58, 0xC4, 0xD9, 0x2B, 0x7F, 0x36};
constexpr const char DRIVER_GUID_TEXT[] = "6B2F8E14-3D7A-4C59-A1E0-58C4D92B7F36";
constexpr VolumeReader::GUID_BYTES GLOBAL_VARIABLE = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                                      0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
constexpr VolumeReader::GUID_BYTES AUTHENTICATED_STORE = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43,
                                                          0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};

uint64_t Le(const BYTES &Bytes, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Width; Index++) {
    Value |= static_cast<uint64_t>(Bytes.at(Offset + Index)) << (8 * Index);
  }
  return Value;
}

BYTES Slice(const BYTES &Bytes, size_t Offset, size_t Length) {
  return BYTES(Bytes.begin() + Offset, Bytes.begin() + Offset + Length);
}

VolumeReader::GUID_BYTES GuidAt(const BYTES &Bytes, size_t Offset) {
  VolumeReader::GUID_BYTES Guid;
  for (size_t Index = 0; Index < Guid.size(); Index++) Guid[Index] = Bytes.at(Offset + Index);
  return Guid;
}

BYTES ReadFile(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &Path, const BYTES &Bytes) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
}

bool Exists(const std::string &Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0;
}

BYTES Ucs2(const std::u16string &Text) {
  BYTES Bytes;
  for (const char16_t Unit : Text) {
    Bytes.push_back(static_cast<uint8_t>(Unit));
    Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
  }
  return Bytes;
}

// A code image taken apart by offsets: the main volume's compressed file,
// its LZMA data decoded with liblzma, and the DXE volume in them.
struct UNPACKED {
  size_t MainLength = 0;
  size_t FileOffset = 0;
  size_t FileSize = 0;
  size_t SectionSize = 0;
  size_t DataOffset = 0;
  BYTES Lzma;          // the section's data: header and stream
  BYTES Bytes;         // decoded
  size_t DxeStart = 0; // in Bytes
  size_t DxeLength = 0;
};

void Unpack(const BYTES &Code, UNPACKED &Out) {
  Out.MainLength = Le(Code, 32, 8);
  ASSERT_LT(Out.MainLength, Code.size());
  const VolumeReader::VOLUME_FOUND Main = VolumeReader::Read(Slice(Code, 0, Out.MainLength));
  ASSERT_TRUE(Main.Problems.empty()) << Main.Problems.front();
  ASSERT_EQ(Main.Files.size(), 1u) << "the main volume holds one file beside its pad file";
  ASSERT_EQ(Main.Files[0].Type, 0x0B) << "a firmware-volume-image file";
  Out.FileOffset = Main.Files[0].Offset;
  Out.FileSize = Le(Code, Out.FileOffset + 20, 3);
  const size_t Section = Out.FileOffset + 24;
  Out.SectionSize = Le(Code, Section, 3);
  ASSERT_EQ(Code[Section + 3], 0x02) << "a GUID-defined section";
  ASSERT_EQ(GuidAt(Code, Section + 4), LZMA_SECTION);
  ASSERT_EQ(Out.SectionSize, Out.FileSize - 24);
  Out.DataOffset = Le(Code, Section + 20, 2);
  Out.Lzma = Slice(Code, Section + Out.DataOffset, Out.SectionSize - Out.DataOffset);

  const uint64_t Size = Le(Out.Lzma, 5, 8);
  ASSERT_LT(Size, 64u << 20) << "the LZMA header gives a real size";
  Out.Bytes.assign(Size + 1, 0);  // one spare byte: more data than the header says shows
  lzma_stream Stream = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_alone_decoder(&Stream, UINT64_MAX), LZMA_OK);
  Stream.next_in = Out.Lzma.data();
  Stream.avail_in = Out.Lzma.size();
  Stream.next_out = Out.Bytes.data();
  Stream.avail_out = Out.Bytes.size();
  const lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
  const uint64_t Decoded = Stream.total_out;
  const uint64_t Consumed = Stream.total_in;
  lzma_end(&Stream);
  ASSERT_EQ(Result, LZMA_STREAM_END);
  ASSERT_EQ(Decoded, Size) << "the header's size is the decoded size";
  ASSERT_EQ(Consumed, Out.Lzma.size()) << "the section ends with the stream";
  Out.Bytes.resize(Size);

  for (size_t Offset = 0; Offset + 4 <= Out.Bytes.size();
       Offset = (Offset + Le(Out.Bytes, Offset, 3) + 3) & ~size_t{3}) {
    const size_t Length = Le(Out.Bytes, Offset, 3);
    ASSERT_GE(Length, 4u);
    const size_t Volume = Offset + 4;
    if (Out.Bytes[Offset + 3] == 0x17 && Le(Out.Bytes, Volume + 52, 2) != 0 &&
        GuidAt(Out.Bytes, Volume + Le(Out.Bytes, Volume + 52, 2)) == DXE_VOLUME) {
      Out.DxeStart = Volume;
      Out.DxeLength = Le(Out.Bytes, Volume + 32, 8);
      ASSERT_EQ(Out.DxeLength, Length - 4);
      return;
    }
  }
  FAIL() << "no DXE volume in the unpacked main volume";
}

struct VARIABLE {
  size_t Offset;
  uint8_t State;
  uint32_t Attributes;
  std::u16string Name;
  VolumeReader::GUID_BYTES Vendor;
  BYTES Data;
};

// The variables of an OVMF variable image: a 72-byte volume header, the
// 28-byte store header, then 60-byte authenticated headers each followed by
// its name and data, 4-byte aligned.
std::vector<VARIABLE> ReadVariables(const BYTES &Vars, size_t &End) {
  std::vector<VARIABLE> Variables;
  EXPECT_EQ(GuidAt(Vars, 72), AUTHENTICATED_STORE);
  const size_t StoreEnd = 72 + Le(Vars, 72 + 16, 4);
  size_t Offset = 100;
  while (Offset + 60 <= StoreEnd && Le(Vars, Offset, 2) == 0x55AA) {
    VARIABLE Variable{Offset, Vars[Offset + 2], static_cast<uint32_t>(Le(Vars, Offset + 4, 4)),
                      {}, GuidAt(Vars, Offset + 44), {}};
    const size_t NameSize = Le(Vars, Offset + 36, 4);
    const size_t DataSize = Le(Vars, Offset + 40, 4);
    for (size_t Unit = 0; Unit + 2 < NameSize; Unit += 2) {
      Variable.Name.push_back(static_cast<char16_t>(Le(Vars, Offset + 60 + Unit, 2)));
    }
    Variable.Data = Slice(Vars, Offset + 60 + NameSize, DataSize);
    Variables.push_back(Variable);
    Offset = (Offset + 60 + NameSize + DataSize + 3) & ~size_t{3};
  }
  End = Offset;
  return Variables;
}

// The live copies of Name among Variables (state 0x3F: added).
std::vector<VARIABLE> Live(const std::vector<VARIABLE> &Variables, const std::u16string &Name) {
  std::vector<VARIABLE> Found;
  for (const VARIABLE &Variable : Variables) {
    if (Variable.Name == Name && Variable.State == 0x3F) Found.push_back(Variable);
  }
  return Found;
}

// The EFI_LOAD_OPTION FlashImage must write for "x y": LOAD_OPTION_ACTIVE,
// a 44-byte path, "CorvaneLoader", Fv(DXE volume) (media 4, subtype 7, 20
// bytes), FvFile(loader) (4, 6, 20), the end node, "x y" in UCS-2 with its
// terminator.
BYTES ExpectedLoadOption(const BYTES &OptionalData) {
  BYTES Option = {0x01, 0x00, 0x00, 0x00, 0x2C, 0x00};
  const BYTES Description = Ucs2(u"CorvaneLoader");
  Option.insert(Option.end(), Description.begin(), Description.end());
  Option.insert(Option.end(), {0x00, 0x00, 0x04, 0x07, 0x14, 0x00});
  Option.insert(Option.end(), DXE_VOLUME.begin(), DXE_VOLUME.end());
  Option.insert(Option.end(), {0x04, 0x06, 0x14, 0x00});
  Option.insert(Option.end(), LOADER_FILE.begin(), LOADER_FILE.end());
  Option.insert(Option.end(), {0x7F, 0xFF, 0x04, 0x00});
  Option.insert(Option.end(), OptionalData.begin(), OptionalData.end());
  return Option;
}

const BYTES X_Y_OPTIONS = {0x78, 0x00, 0x20, 0x00, 0x79, 0x00, 0x00, 0x00};

// Debian's images edited once for the whole suite: the 4m pair with
// options and a driver, the secure pair with neither.
struct EDITED {
  std::string Directory;
  bool HaveOvmf = false;
  int Status4m = -1;
  int StatusSecure = -1;
};
EDITED Edited;
std::string Output;
std::string Errors;

std::string PathOf(const std::string &Name) { return Edited.Directory + "/" + Name; }

// Runs FlashImage with "@/" standing for the suite's directory.
int RunTool(std::vector<std::string> Arguments) {
  for (std::string &Argument : Arguments) {
    const size_t At = Argument.find("@/");
    if (At != std::string::npos) Argument.replace(At, 1, Edited.Directory);
  }
  std::ostringstream OutputStream, ErrorStream;
  const int Status = RunFlashImage(Arguments, OutputStream, ErrorStream);
  Output = OutputStream.str();
  Errors = ErrorStream.str();
  return Status;
}

class EditedImages : public ::testing::Environment {
public:
  void SetUp() override {
    char Template[] = "/tmp/FlashImageTest.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Edited.Directory = Template;
    WriteFile(PathOf("Loader.efi"), MakeImage(3001));
    WriteFile(PathOf("Payload.efi"), MakeImage(20000));
    WriteFile(PathOf("Driver.efi"), MakeImage(5003, 0x020B, 0x8664, 11));
    if (!Exists(CODE_4M) || !Exists(VARS_4M) || !Exists(CODE_SECURE) || !Exists(VARS_SECURE) || !Exists(UNIFIED) ||
        !Exists(CODE_2M) || !Exists(VARS_2M)) {
      return;
    }
    Edited.HaveOvmf = true;
    Edited.Status4m = RunTool({"--code", CODE_4M, "--vars", VARS_4M, "--loader", "@/Loader.efi", "--payload",
                               "@/Payload.efi", "--driver", std::string(DRIVER_GUID_TEXT) + "=@/Driver.efi",
                               "--options", "x y", "--out-code", "@/Code4m.fd", "--out-vars", "@/Vars4m.fd"});
    // The secure pair under another umask: the outputs take its mode.
    const mode_t Mask = umask(027);
    Edited.StatusSecure = RunTool({"--code", CODE_SECURE, "--vars", VARS_SECURE, "--loader", "@/Loader.efi",
                                   "--payload", "@/Payload.efi", "--out-code", "@/CodeSecure.fd", "--out-vars",
                                   "@/VarsSecure.fd"});
    umask(Mask);
  }

  void TearDown() override { std::system(("rm -rf " + Edited.Directory).c_str()); }
};
const ::testing::Environment *const EDITED_IMAGES = ::testing::AddGlobalTestEnvironment(new EditedImages);

class FlashImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Edited.HaveOvmf) GTEST_SKIP() << "Debian's OVMF images (package ovmf) are not in /usr/share/OVMF";
  }

};

TEST_F(FlashImageTest, EverythingOutsideTheCompressedFileStaysAsItWas) {
  for (const auto &[Original, Made] : {std::pair{CODE_4M, "Code4m.fd"}, std::pair{CODE_SECURE, "CodeSecure.fd"}}) {
    SCOPED_TRACE(Made);
    ASSERT_EQ(Edited.Status4m, 0);
    ASSERT_EQ(Edited.StatusSecure, 0);
    const BYTES Before = ReadFile(Original);
    const BYTES After = ReadFile(PathOf(Made));
    ASSERT_EQ(After.size(), Before.size());
    UNPACKED Unpacked;
    Unpack(After, Unpacked);
    ASSERT_FALSE(HasFatalFailure());
    // The SEC volume and whatever follows the main volume.
    EXPECT_EQ(Slice(After, Unpacked.MainLength, After.size() - Unpacked.MainLength),
              Slice(Before, Unpacked.MainLength, Before.size() - Unpacked.MainLength));
    // The main volume's header and pad file, up to its one file.
    EXPECT_EQ(Slice(After, 0, Unpacked.FileOffset), Slice(Before, 0, Unpacked.FileOffset));
    // The file's header but for its size and checksum, and the section's
    // header but for its size.
    EXPECT_EQ(Slice(After, Unpacked.FileOffset, 16), Slice(Before, Unpacked.FileOffset, 16));
    EXPECT_EQ(Slice(After, Unpacked.FileOffset + 18, 2), Slice(Before, Unpacked.FileOffset + 18, 2));
    EXPECT_EQ(After[Unpacked.FileOffset + 23], Before[Unpacked.FileOffset + 23]);
    EXPECT_EQ(Slice(After, Unpacked.FileOffset + 24 + 3, Unpacked.DataOffset - 3),
              Slice(Before, Unpacked.FileOffset + 24 + 3, Unpacked.DataOffset - 3));
  }
}

TEST_F(FlashImageTest, CompressedVolumeHasTheRealSizeAndTheOriginalProperties) {
  ASSERT_EQ(Edited.Status4m, 0);
  UNPACKED Before, After;
  Unpack(ReadFile(CODE_4M), Before);
  Unpack(ReadFile(PathOf("Code4m.fd")), After);
  ASSERT_FALSE(HasFatalFailure());
  // lc 3, lp 0, pb 2 and a 16 MiB dictionary, as Debian's image has them.
  EXPECT_EQ(Slice(After.Lzma, 0, 5), (BYTES{0x5D, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Slice(After.Lzma, 0, 5), Slice(Before.Lzma, 0, 5));
  EXPECT_EQ(Le(After.Lzma, 5, 8), Before.Bytes.size()) << "the volumes inside keep their size";
  EXPECT_EQ(After.SectionSize, After.DataOffset + After.Lzma.size());
  EXPECT_NE(After.Lzma, Before.Lzma);
  std::cout << "LZMA data: " << Before.Lzma.size() << " bytes before, " << After.Lzma.size() << " after\n";
}

TEST_F(FlashImageTest, DxeVolumeHoldsEveryOriginalFileAndThenTheNewOnes) {
  ASSERT_EQ(Edited.Status4m, 0);
  UNPACKED Before, After;
  Unpack(ReadFile(CODE_4M), Before);
  Unpack(ReadFile(PathOf("Code4m.fd")), After);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(After.DxeStart, Before.DxeStart);
  ASSERT_EQ(After.DxeLength, Before.DxeLength);
  const BYTES OldVolume = Slice(Before.Bytes, Before.DxeStart, Before.DxeLength);
  const BYTES NewVolume = Slice(After.Bytes, After.DxeStart, After.DxeLength);
  const VolumeReader::VOLUME_FOUND Old = VolumeReader::Read(OldVolume);
  const VolumeReader::VOLUME_FOUND New = VolumeReader::Read(NewVolume);
  ASSERT_TRUE(Old.Problems.empty());
  EXPECT_TRUE(New.Problems.empty()) << New.Problems.front();
  EXPECT_TRUE(New.Named && New.VolumeName == DXE_VOLUME);
  ASSERT_EQ(New.Files.size(), Old.Files.size() + 3);

  // Everything before the old free space is byte-identical, so is every
  // byte of the unpacked main volume outside the DXE volume.
  const VolumeReader::FILE_FOUND &LastOld = Old.Files.back();
  const size_t OldEnd = LastOld.Offset + Le(OldVolume, LastOld.Offset + 20, 3);
  EXPECT_EQ(Slice(NewVolume, 0, OldEnd), Slice(OldVolume, 0, OldEnd));
  EXPECT_EQ(Slice(After.Bytes, 0, After.DxeStart), Slice(Before.Bytes, 0, Before.DxeStart));
  const size_t DxeEnd = After.DxeStart + After.DxeLength;
  EXPECT_EQ(Slice(After.Bytes, DxeEnd, After.Bytes.size() - DxeEnd),
            Slice(Before.Bytes, DxeEnd, Before.Bytes.size() - DxeEnd));
  for (size_t Index = 0; Index < Old.Files.size(); Index++) {
    EXPECT_EQ(New.Files[Index].Name, Old.Files[Index].Name);
    EXPECT_EQ(New.Files[Index].Offset, Old.Files[Index].Offset);
  }

  struct EXPECTED {
    VolumeReader::GUID_BYTES Name;
    uint8_t Type;
    const char *Image;
    std::u16string UiName;
  };
  const EXPECTED Added[] = {{LOADER_FILE, 0x09, "Loader.efi", u"CorvaneLoader"},
                            {PAYLOAD_FILE, 0x09, "Payload.efi", u"Payload"},
                            {DRIVER_FILE, 0x07, "Driver.efi", u"Driver"}};
  size_t Previous = OldEnd;
  for (size_t Index = 0; Index < 3; Index++) {
    const VolumeReader::FILE_FOUND &File = New.Files[Old.Files.size() + Index];
    SCOPED_TRACE(Added[Index].Image);
    EXPECT_EQ(File.Name, Added[Index].Name);
    EXPECT_EQ(File.Type, Added[Index].Type);
    EXPECT_EQ(File.Pe32, ReadFile(PathOf(Added[Index].Image)));
    EXPECT_EQ(File.UiName, Added[Index].UiName);
    EXPECT_EQ(File.Offset, (Previous + 7) & ~size_t{7}) << "at the next 8-byte boundary";
    Previous = File.Offset + Le(NewVolume, File.Offset + 20, 3);
  }
}

TEST_F(FlashImageTest, BootOptionStartsTheLoaderFromTheDxeVolumeFirst) {
  struct CASE {
    const char *Original;
    const char *Made;
    const char16_t *Option;
    BYTES OptionalData;
    BYTES BootOrder;
  };
  // The snakeoil store holds Boot0000 to Boot0002 already, and only
  // deleted copies of BootOrder.
  const CASE Cases[] = {{VARS_4M, "Vars4m.fd", u"Boot0000", X_Y_OPTIONS, {0x00, 0x00}},
                        {VARS_SECURE, "VarsSecure.fd", u"Boot0003", {}, {0x03, 0x00}}};
  ASSERT_EQ(Edited.Status4m, 0);
  ASSERT_EQ(Edited.StatusSecure, 0);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Made);
    const BYTES Before = ReadFile(Case.Original);
    const BYTES After = ReadFile(PathOf(Case.Made));
    ASSERT_EQ(After.size(), Before.size());
    size_t OldEnd = 0, NewEnd = 0;
    const std::vector<VARIABLE> Old = ReadVariables(Before, OldEnd);
    const std::vector<VARIABLE> New = ReadVariables(After, NewEnd);
    ASSERT_EQ(New.size(), Old.size() + 2);
    EXPECT_EQ(Slice(After, 0, OldEnd), Slice(Before, 0, OldEnd)) << "the variables there stay as they were";
    EXPECT_EQ(Slice(After, NewEnd, After.size() - NewEnd), Slice(Before, NewEnd, After.size() - NewEnd));

    const std::vector<VARIABLE> Options = Live(New, Case.Option);
    ASSERT_EQ(Options.size(), 1u);
    EXPECT_EQ(Options[0].Offset, OldEnd) << "appended after the last variable";
    EXPECT_EQ(Options[0].Attributes, 7u) << "non-volatile, boot-service and runtime access";
    EXPECT_EQ(Options[0].Vendor, GLOBAL_VARIABLE);
    EXPECT_EQ(Options[0].Data, ExpectedLoadOption(Case.OptionalData));
    EXPECT_EQ(Le(After, Options[0].Offset + 8, 8), 0u) << "monotonic count";
    EXPECT_EQ(Slice(After, Options[0].Offset + 16, 20), BYTES(20, 0)) << "time stamp and key index";

    const std::vector<VARIABLE> Order = Live(New, u"BootOrder");
    ASSERT_EQ(Order.size(), 1u);
    EXPECT_EQ(Order[0].Attributes, 7u);
    EXPECT_EQ(Order[0].Vendor, GLOBAL_VARIABLE);
    EXPECT_EQ(Order[0].Data, Case.BootOrder);
  }
}

// Runs the boot option step alone on Vars; Result is the new image.
std::string AddLoaderOption(const BYTES &Vars, BYTES &Result, BOOT_OPTION_REPORT &Report,
                            const BYTES &OptionalData = X_Y_OPTIONS) {
  VARIABLE_STORE Store;
  std::string Error = ParseVariableStore(Vars, Store);
  if (!Error.empty()) return Error;
  const BYTES Path = Slice(ExpectedLoadOption({}), 6 + 28, 44);
  const BYTES Option = BuildLoadOption(1, u"CorvaneLoader", Path, OptionalData);
  return AddBootOption(Vars, Store, Option, Result, Report);
}

struct STORED {
  std::u16string Name;
  uint8_t State;
  BYTES Data;
};

// Debian's empty 4m store with Variables appended as the firmware lays
// them out: a 60-byte authenticated header (0x55AA, state, attributes 7,
// zero count, time and key index, name and data sizes, the global GUID),
// the name in UCS-2 with its terminator, the data, erased bytes to the
// next 4-byte boundary.
BYTES StoreWith(const std::vector<STORED> &Variables) {
  BYTES Vars = ReadFile(VARS_4M);
  size_t Offset = 100;
  for (const STORED &Variable : Variables) {
    BYTES Header(60, 0);
    const BYTES Name = Ucs2(Variable.Name + u'\0');
    const auto Put = [&Header](size_t At, uint64_t Value, size_t Width) {
      for (size_t Index = 0; Index < Width; Index++) Header[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
    };
    Put(0, 0x55AA, 2);
    Put(2, Variable.State, 1);
    Put(4, 7, 4);
    Put(36, Name.size(), 4);
    Put(40, Variable.Data.size(), 4);
    std::copy(GLOBAL_VARIABLE.begin(), GLOBAL_VARIABLE.end(), Header.begin() + 44);
    BYTES Bytes = Header;
    Bytes.insert(Bytes.end(), Name.begin(), Name.end());
    Bytes.insert(Bytes.end(), Variable.Data.begin(), Variable.Data.end());
    std::copy(Bytes.begin(), Bytes.end(), Vars.begin() + Offset);
    Offset = (Offset + Bytes.size() + 3) & ~size_t{3};
  }
  return Vars;
}

// A boot option of another file: \EFI\other.efi as a file-path node
// (media 4, subtype 4) and the end node, described Description.
BYTES OtherOption(const std::u16string &Description) {
  BYTES Path = {0x04, 0x04, 0x00, 0x00};
  const BYTES File = Ucs2(u"\\EFI\\other.efi");
  Path.insert(Path.end(), File.begin(), File.end());
  Path.insert(Path.end(), {0x00, 0x00});
  Path[2] = static_cast<uint8_t>(Path.size());
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  BYTES Option = {0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(Path.size()), 0x00};
  const BYTES Text = Ucs2(Description + u'\0');
  Option.insert(Option.end(), Text.begin(), Text.end());
  Option.insert(Option.end(), Path.begin(), Path.end());
  return Option;
}

BYTES Order(const std::vector<uint16_t> &Numbers) {
  BYTES Bytes;
  for (const uint16_t Number : Numbers) Bytes.insert(Bytes.end(), {static_cast<uint8_t>(Number), static_cast<uint8_t>(Number >> 8)});
  return Bytes;
}

std::u16string BootName(uint16_t Number) {
  static const char16_t DIGITS[] = u"0123456789ABCDEF";
  std::u16string Name = u"Boot";
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name += DIGITS[(Number >> Shift) & 0xF];
  return Name;
}

// The file path of an EFI_LOAD_OPTION: its length at offset 4, after the
// description (UCS-2 up to its null); empty when the option is too short.
BYTES FilePathOf(const BYTES &Option) {
  if (Option.size() < 6) return {};
  size_t Offset = 6;
  while (Offset + 2 <= Option.size() && (Option[Offset] | Option[Offset + 1]) != 0) Offset += 2;
  const size_t Length = Le(Option, 4, 2);
  return Offset + 2 + Length <= Option.size() ? Slice(Option, Offset + 2, Length) : BYTES();
}

// The copies the firmware reads: state 0x3F, or 0x3E (in deleted
// transition) while no 0x3F copy of the name exists.
std::vector<VARIABLE> FirmwareView(const std::vector<VARIABLE> &Variables, const std::u16string &Name) {
  std::vector<VARIABLE> Found = Live(Variables, Name);
  if (Found.empty()) {
    for (const VARIABLE &Variable : Variables) {
      if (Variable.Name == Name && Variable.State == 0x3E) Found.push_back(Variable);
    }
  }
  return Found;
}

// Whatever the store held, the firmware's view of the result: one
// "CorvaneLoader" option, with this run's options, at the expected number,
// first in a BootOrder that keeps every other option in its place, each of
// them unchanged; the next header at the 4-byte boundary after each
// variable, erased bytes up to it and after the last.
struct STORE_CASE {
  const char *Title;
  std::vector<STORED> Held;
  BYTES OptionalData;
  uint16_t Number;
  std::vector<uint16_t> BootOrder;
};

void PrintTo(const STORE_CASE &Case, std::ostream *Out) { *Out << Case.Title; }

class FlashImageStoreTest : public FlashImageTest, public ::testing::WithParamInterface<STORE_CASE> {};

TEST_P(FlashImageStoreTest, OneLoaderOptionFirstAndEveryOtherOptionKept) {
  const STORE_CASE &Case = GetParam();
  const BYTES Before = StoreWith(Case.Held);
  BYTES After;
  BOOT_OPTION_REPORT Report;
  ASSERT_EQ(AddLoaderOption(Before, After, Report, Case.OptionalData), "");
  size_t End = 0;
  const std::vector<VARIABLE> Variables = ReadVariables(After, End);
  ASSERT_EQ(Variables.size(), Case.Held.size() + 2);
  const size_t StoreEnd = 72 + Le(After, 72 + 16, 4);
  EXPECT_EQ(Slice(After, End, StoreEnd - End), BYTES(StoreEnd - End, 0xFF)) << "erased after the last";
  for (size_t Index = 0; Index + 1 < Variables.size(); Index++) {
    const size_t Ends = Variables[Index].Offset + 60 + 2 * (Variables[Index].Name.size() + 1) + Variables[Index].Data.size();
    EXPECT_EQ(Variables[Index + 1].Offset, (Ends + 3) & ~size_t{3}) << "after " << Index;
    EXPECT_EQ(Slice(After, Ends, Variables[Index + 1].Offset - Ends), BYTES(Variables[Index + 1].Offset - Ends, 0xFF));
  }

  size_t Loaders = 0;
  for (uint16_t Number = 0; Number < 0x20; Number++) {
    for (const VARIABLE &Option : FirmwareView(Variables, BootName(Number))) {
      if (FilePathOf(Option.Data) == Slice(ExpectedLoadOption({}), 6 + 28, 44)) {
        Loaders++;
        EXPECT_EQ(Number, Case.Number);
        EXPECT_EQ(Option.Data, ExpectedLoadOption(Case.OptionalData));
      }
    }
  }
  EXPECT_EQ(Loaders, 1u) << "live options starting the loader";
  const std::vector<VARIABLE> BootOrder = FirmwareView(Variables, u"BootOrder");
  ASSERT_EQ(BootOrder.size(), 1u);
  EXPECT_EQ(BootOrder[0].Data, Order(Case.BootOrder));
  for (size_t Index = 0; Index < Case.Held.size(); Index++) {
    const STORED &Held = Case.Held[Index];
    const bool Replaced = Held.Name == u"BootOrder" || Held.Name == BootName(Case.Number);
    EXPECT_EQ(Variables[Index].State, Replaced ? (Held.State & 0xFD) : Held.State) << "variable " << Index;
    EXPECT_EQ(Variables[Index].Data, Held.Data) << "variable " << Index;
  }
}

std::vector<STORED> Options0To(uint16_t Last) {
  std::vector<STORED> Held;
  for (uint16_t Number = 0; Number <= Last; Number++) Held.push_back({BootName(Number), 0x3F, OtherOption(u"Other")});
  return Held;
}

std::vector<STORED> With(std::vector<STORED> Held, const std::vector<STORED> &More) {
  Held.insert(Held.end(), More.begin(), More.end());
  return Held;
}

const BYTES AB_OPTIONS = {0x61, 0x00, 0x62, 0x00, 0x00, 0x00};  // "ab"

INSTANTIATE_TEST_SUITE_P(
    Stores, FlashImageStoreTest,
    ::testing::Values(
        // 60 + 18 + 78 + 2 * (n + 1) bytes: n even leaves BootOrder 2 bytes
        // past a 4-byte boundary.
        STORE_CASE{"empty, options of 2 characters", {}, AB_OPTIONS, 0, {0}},
        STORE_CASE{"empty, no options", {}, {}, 0, {0}},
        STORE_CASE{"empty, options of 3 characters", {}, X_Y_OPTIONS, 0, {0}},
        STORE_CASE{"Boot0000 to Boot000A taken", With(Options0To(0xA), {{u"BootOrder", 0x3F, Order({5, 0, 0xA, 1})}}),
                   AB_OPTIONS, 0xB, {0xB, 5, 0, 0xA, 1}},
        STORE_CASE{"Boot000A free", With(Options0To(0x9), {{u"Boot000B", 0x3F, OtherOption(u"B")},
                                                           {u"BootOrder", 0x3F, Order({0xB, 9})}}),
                   {}, 0xA, {0xA, 0xB, 9}},
        STORE_CASE{"Boot0000 to Boot000F taken", Options0To(0xF), {}, 0x10, {0x10}},
        // The loader's option from an earlier run, with other options
        // text and another description, among others: replaced in place.
        STORE_CASE{"loader's option at Boot0003 with other options",
                   With(Options0To(0x2), {{u"Boot0003", 0x3F, BuildLoadOption(1, u"Old", Slice(ExpectedLoadOption({}), 34, 44), X_Y_OPTIONS)},
                                          {u"Boot0004", 0x3F, OtherOption(u"Four")},
                                          {u"BootOrder", 0x3F, Order({4, 3, 0})}}),
                   AB_OPTIONS, 3, {3, 4, 0}},
        // What a power cut leaves in the middle of an update: the copy in
        // deleted transition is the one the firmware reads, unless an added
        // copy follows it.
        STORE_CASE{"BootOrder in deleted transition",
                   With(Options0To(0x1), {{u"BootOrder", 0x3E, Order({1, 0})}}), {}, 2, {2, 1, 0}},
        STORE_CASE{"BootOrder in deleted transition and its added copy",
                   With(Options0To(0x1), {{u"BootOrder", 0x3E, Order({0})}, {u"BootOrder", 0x3F, Order({1, 0})}}),
                   {}, 2, {2, 1, 0}},
        STORE_CASE{"Boot0001 in deleted transition",
                   {{u"Boot0000", 0x3F, OtherOption(u"Zero")}, {u"Boot0001", 0x3E, OtherOption(u"One")},
                    {u"BootOrder", 0x3F, Order({1, 0})}},
                   {}, 2, {2, 1, 0}},
        STORE_CASE{"Boot0000 deleted", {{u"Boot0000", 0x3C, OtherOption(u"Gone")}, {u"Boot0001", 0x3F, OtherOption(u"One")},
                                        {u"BootOrder", 0x3F, Order({1})}},
                   {}, 0, {0, 1}}));

TEST_F(FlashImageTest, RunOnItsOwnOutputReplacesTheOptionAndKeepsOthersBehindIt) {
  ASSERT_EQ(Edited.Status4m, 0);
  const BYTES Made = ReadFile(PathOf("Vars4m.fd"));

  // Again on its own output: one live Boot0000 and BootOrder, the old
  // copies marked deleted (0x3F with bit 1 cleared: 0x3D).
  BYTES Again;
  BOOT_OPTION_REPORT Report;
  ASSERT_EQ(AddLoaderOption(Made, Again, Report), "");
  size_t End = 0;
  std::vector<VARIABLE> Variables = ReadVariables(Again, End);
  ASSERT_EQ(Live(Variables, u"Boot0000").size(), 1u);
  ASSERT_EQ(Live(Variables, u"BootOrder").size(), 1u);
  EXPECT_EQ(Live(Variables, u"BootOrder")[0].Data, (BYTES{0x00, 0x00}));
  ASSERT_EQ(Variables.size(), 4u);
  EXPECT_EQ(Variables[0].State, 0x3D);
  EXPECT_EQ(Variables[1].State, 0x3D);

  // A foreign Boot0000 (another file path) with BootOrder 0000: the loader
  // gets Boot0001 and goes first, the foreign option stays second.
  BYTES Foreign = Made;
  size_t MadeEnd = 0;
  const VARIABLE Option = ReadVariables(Made, MadeEnd)[0];
  Foreign[Option.Offset + 60 + 18 + 6 + 28 + 24] ^= 0xFF;  // a byte of the FvFile GUID
  BYTES Result;
  ASSERT_EQ(AddLoaderOption(Foreign, Result, Report), "");
  Variables = ReadVariables(Result, End);
  ASSERT_EQ(Live(Variables, u"Boot0000").size(), 1u);
  ASSERT_EQ(Live(Variables, u"Boot0001").size(), 1u);
  ASSERT_EQ(Live(Variables, u"BootOrder").size(), 1u);
  EXPECT_EQ(Live(Variables, u"BootOrder")[0].Data, (BYTES{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Live(Variables, u"Boot0000")[0].Data, Slice(Foreign, Option.Offset + 60 + 18, Option.Data.size()));
}

struct REFUSAL {
  const char *Title;
  std::vector<std::string> Arguments;  // beyond the outputs
  const char *Message;
};

void PrintTo(const REFUSAL &Case, std::ostream *Out) { *Out << Case.Title; }

class FlashImageRefusalTest : public FlashImageTest, public ::testing::WithParamInterface<REFUSAL> {
protected:
  static void SetUpTestSuite() {
    if (!Edited.HaveOvmf) return;
    WriteFile(PathOf("Text.efi"), BYTES(300, 'x'));
    WriteFile(PathOf("Smile\xF0\x9F\x98\x80.efi"), MakeImage(4000));
    WriteFile(PathOf("Pe32.efi"), MakeImage(4000, 0x010B));
    WriteFile(PathOf("Arm64.efi"), MakeImage(4000, 0x020B, 0xAA64));
    // Random bytes do not compress: 2.5 MB fit the DXE volume, not the flash.
    BYTES Large = MakeImage(2500000);
    std::mt19937 Random(15);
    for (size_t Index = 0x200; Index < Large.size(); Index++) Large[Index] = static_cast<uint8_t>(Random());
    WriteFile(PathOf("Large.efi"), Large);
    WriteFile(PathOf("Huge.efi"), MakeImage(8000000));
    const BYTES Code = ReadFile(CODE_4M);
    WriteFile(PathOf("Truncated.fd"), Slice(Code, 0, 2 << 20));
    WriteFile(PathOf("VarsTruncated.fd"), Slice(ReadFile(VARS_4M), 0, 200000));
    // The header of the LZMA data with "size unknown".
    BYTES Unknown = Code;
    const size_t Data = Le(Code, 0x78 + 24 + 20, 2);
    for (size_t Index = 0; Index < 8; Index++) Unknown.at(0x78 + 24 + Data + 5 + Index) = 0xFF;
    WriteFile(PathOf("SizeUnknown.fd"), Unknown);
    // A store of 128 bytes: room for 100 bytes of variables after its header.
    BYTES Full = ReadFile(VARS_4M);
    Full.at(72 + 16) = 128;
    Full.at(72 + 17) = Full.at(72 + 18) = Full.at(72 + 19) = 0;
    WriteFile(PathOf("VarsFull.fd"), Full);
    // A DXE volume that holds the loader already.
    WriteFile(PathOf("Edited.fd"), ReadFile(PathOf("Code4m.fd")));
  }
};

TEST_P(FlashImageRefusalTest, EndsWithItsMessageAndNoOutput) {
  const REFUSAL &Case = GetParam();
  std::map<std::string, std::string> Given = {{"--code", CODE_4M},
                                              {"--vars", VARS_4M},
                                              {"--loader", "@/Loader.efi"},
                                              {"--payload", "@/Payload.efi"}};
  std::vector<std::string> Arguments;
  for (size_t Index = 0; Index + 1 < Case.Arguments.size(); Index += 2) {
    if (Given.count(Case.Arguments[Index]) != 0) {
      Given[Case.Arguments[Index]] = Case.Arguments[Index + 1];
    } else {
      Arguments.insert(Arguments.end(), {Case.Arguments[Index], Case.Arguments[Index + 1]});
    }
  }
  for (const auto &[Option, Value] : Given) Arguments.insert(Arguments.end(), {Option, Value});
  // A directory per case, so that a case that wrote something leaves the
  // others their own.
  const std::string Refused = "Refused" + std::to_string(reinterpret_cast<uintptr_t>(&Case));
  Arguments.insert(Arguments.end(),
                   {"--out-code", "@/" + Refused + "/Code.fd", "--out-vars", "@/" + Refused + "/Vars.fd"});
  ASSERT_EQ(mkdir(PathOf(Refused).c_str(), 0755), 0);
  EXPECT_EQ(RunTool(Arguments), 1) << Errors;
  EXPECT_NE(Errors.find(Case.Message), std::string::npos) << Errors;
  EXPECT_NE(Errors.find("nothing written"), std::string::npos) << Errors;
  EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 1) << "one line";
  EXPECT_EQ(rmdir(PathOf(Refused).c_str()), 0) << "files were left in the output directory";
}

INSTANTIATE_TEST_SUITE_P(
    BadInputs, FlashImageRefusalTest,
    ::testing::Values(
        REFUSAL{"variable image as code image", {"--code", VARS_4M},
                "is not a firmware code image this tool can edit: firmware volume at offset 0x0 has file system "
                "FFF12B8D-7696-4C8B-A985-2747075B4F50, not FFS2"},
        REFUSAL{"unified image as code image", {"--code", UNIFIED},
                "not FFS2 (a variable store: a variable image, or a unified image with the variables first"},
        REFUSAL{"truncated code image", {"--code", "@/Truncated.fd"},
                "firmware volume at offset 0x0 is 0x348000 bytes long but only 0x200000 bytes are left"},
        REFUSAL{"LZMA size unknown", {"--code", "@/SizeUnknown.fd"},
                "the LZMA header does not give the uncompressed size"},
        REFUSAL{"loader in the volume already", {"--code", "@/Edited.fd"},
                "the DXE volume already holds a file B08B403D-827F-4500-861C-17E200548B63"},
        REFUSAL{"code image as variable image", {"--vars", CODE_4M},
                "is not a variable image this tool can edit: its volume has file system "
                "8C8CE578-8A3D-4F1C-9935-896185C32DD3, not the variable store's"},
        // 1,966,080 + 540,672 and 3,653,632 + 131,072 bytes: neither pair
        // is a flash device of 2 or 4 MiB (both fail at boot).
        REFUSAL{"2 MiB code with the 4 MiB store", {"--code", CODE_2M},
                "OVMF_CODE.fd (1,966,080 bytes) and /usr/share/OVMF/OVMF_VARS_4M.fd (540,672 bytes) are not one "
                "firmware's pair: together 2,506,752 bytes"},
        REFUSAL{"4 MiB code with the 2 MiB store", {"--vars", VARS_2M},
                "are not one firmware's pair: together 3,784,704 bytes"},
        REFUSAL{"truncated variable image", {"--vars", "@/VarsTruncated.fd"},
                "its volume is 540672 bytes long but the file has 200000"},
        // Boot0000: a 60-byte header, 18 bytes of name, a 78-byte load
        // option (6 + 28 of description + 44 of path); BootOrder: 60 + 20 + 2.
        REFUSAL{"variable store full", {"--vars", "@/VarsFull.fd"},
                "the variable store has 100 bytes free, the boot option and BootOrder need 238: 138 bytes too many"},
        REFUSAL{"payload not an image", {"--payload", "@/Text.efi"},
                "Text.efi is not an x86-64 EFI application: no MZ header"},
        REFUSAL{"payload named outside UCS-2", {"--payload", "@/Smile\xF0\x9F\x98\x80.efi"},
                "is not UTF-8 text of the basic multilingual plane, which its user-interface name (UCS-2) cannot "
                "hold"},
        REFUSAL{"32-bit payload", {"--payload", "@/Pe32.efi"}, "a 32-bit PE32 image, not PE32+"},
        REFUSAL{"ARM payload", {"--payload", "@/Arm64.efi"}, "built for machine 0xAA64, not x86-64 (0x8664)"},
        REFUSAL{"driver as payload", {"--payload", "@/Driver.efi"},
                "subsystem 11 (an EFI boot-service driver), not an EFI application (10)"},
        REFUSAL{"driver as loader", {"--loader", "@/Driver.efi"}, "Driver.efi is not an x86-64 EFI application"},
        REFUSAL{"application as driver", {"--driver", std::string(DRIVER_GUID_TEXT) + "=@/Payload.efi"},
                "Payload.efi is not an x86-64 EFI boot-service driver: subsystem 10 (an EFI application), not an "
                "EFI boot-service driver (11)"},
        REFUSAL{"driver named like the payload", {"--driver", "FBB3F083-5787-45AF-BADC-664854100F20=@/Driver.efi"},
                "file GUID FBB3F083-5787-45AF-BADC-664854100F20 is given twice"},
        REFUSAL{"payload too large for the flash", {"--payload", "@/Large.efi"},
                "the compressed main volume would need"},
        REFUSAL{"payload too large for the DXE volume", {"--payload", "@/Huge.efi"},
                "bytes of the DXE volume, which has 7293704 free"},
        REFUSAL{"missing payload", {"--payload", "@/Missing.efi"}, "cannot read"},
        REFUSAL{"directory as payload", {"--payload", "/tmp"}, "cannot read /tmp: a directory"},
        REFUSAL{"directory as code image", {"--code", "/tmp"}, "cannot read /tmp: a directory"},
        REFUSAL{"options not UTF-8", {"--options", "\xFF"}, "--options is not UTF-8"},
        REFUSAL{"options of a surrogate", {"--options", "\xED\xA0\x80"}, "--options is not UTF-8"},
        // Fullwidth letters and a private-use character are taken: the run
        // goes on to the next refusal.
        REFUSAL{"options in fullwidth letters", {"--code", "@/Edited.fd", "--options", "\xEF\xBC\xA1\xEF\xBC\xA2\xEE\x80\x80"},
                "the DXE volume already holds a file B08B403D-827F-4500-861C-17E200548B63"}));

// --options and user-interface names in UCS-2: every character from U+0001
// to U+D7FF and from U+E000 to U+FFFF as its one code unit; U+0000 (it
// would end the string), the surrogates, characters beyond U+FFFF and
// malformed UTF-8 refused.
TEST(Ucs2Text, TakesTheBasicPlaneButNullAndSurrogates) {
  const std::pair<std::string, std::vector<uint16_t>> Taken[] = {
      {"\x01", {0x0001}},
      {"x y", {0x0078, 0x0020, 0x0079}},
      {"\xC3\xA9", {0x00E9}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xEF\xA3\xBF", {0xF8FF}},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", {0xFF21, 0xFF22}},
      {"\xEF\xBF\xBF", {0xFFFF}},
  };
  for (const auto &[Text, Units] : Taken) {
    std::u16string Result;
    EXPECT_TRUE(Utf8ToUcs2(Text, Result)) << Text;
    EXPECT_EQ(std::vector<uint16_t>(Result.begin(), Result.end()), Units) << Text;
  }
  for (const std::string &Text : {std::string(1, '\0'), std::string("a\0b", 3), std::string("\xC0\x80"),
                                 std::string("\xED\xA0\x80"), std::string("\xED\xBF\xBF"),
                                 std::string("\xF0\x9F\x98\x80"), std::string("\xE0\x9F\xBF"),
                                 std::string("\xEF\xBC"), std::string("\xBC")}) {
    std::u16string Result;
    EXPECT_FALSE(Utf8ToUcs2(Text, Result)) << "refused: " << ::testing::PrintToString(Text);
  }
}

// The firmware needs 13,000 bytes of the store free to write its own
// variables as it boots. Debian's empty store shortened: the first variable
// at 100, Boot0000 of 60 + 18 + 78 bytes and BootOrder of 60 + 20 + 2 end at
// 338 (340 aligned), so a store of 13,268 bytes (ending at 72 + 13,268)
// leaves exactly 13,000 free, one of 13,267 a byte less. The code image
// holds the loader already, so that a store with room enough goes on to
// that refusal, which comes before the LZMA work.
TEST_F(FlashImageTest, StoreLeftWithLessRoomThanTheFirmwareNeedsIsRefused) {
  for (const auto &[StoreSize, Message] :
       {std::pair{13267u, "the boot option (0 bytes of optional data) and BootOrder would leave 12,999 bytes of the "
                          "variable store free, and the firmware needs 13,000 to write its own variables"},
        std::pair{13268u, "the DXE volume already holds a file B08B403D-827F-4500-861C-17E200548B63"}}) {
    BYTES Vars = ReadFile(VARS_4M);
    for (size_t Index = 0; Index < 4; Index++) Vars.at(72 + 16 + Index) = static_cast<uint8_t>(StoreSize >> (8 * Index));
    const std::string Name = "Store" + std::to_string(StoreSize);
    WriteFile(PathOf(Name + ".fd"), Vars);
    EXPECT_EQ(RunTool({"--code", "@/Code4m.fd", "--vars", "@/" + Name + ".fd", "--loader", "@/Loader.efi", "--payload",
                       "@/Payload.efi", "--out-code", "@/" + Name + "Code.fd", "--out-vars", "@/" + Name + "Vars.fd"}),
              1);
    EXPECT_NE(Errors.find(Message), std::string::npos) << Errors;
    EXPECT_FALSE(Exists(PathOf(Name + "Code.fd")) || Exists(PathOf(Name + "Vars.fd")));
  }
}

// Cut anywhere (in a header, in the compressed stream, in the SEC volume,
// in a variable), an image is refused with a reason; the sanitized suite
// runs this too, so a read past the end shows there.
TEST_F(FlashImageTest, ImagesCutAnywhereAreRefused) {
  const BYTES Code = ReadFile(CODE_4M);
  for (const size_t Length : {size_t{0}, size_t{40}, size_t{71}, size_t{72}, size_t{0x78 + 20}, size_t{0x78 + 40},
                              size_t{0x78 + 60}, size_t{0x78 + 500000}, size_t{0x348000}, size_t{0x348000 + 100},
                              Code.size() - 1}) {
    CODE_IMAGE Image;
    EXPECT_NE(ParseCodeImage(Slice(Code, 0, Length), Image), "") << "cut at " << Length;
  }
  const BYTES Vars = ReadFile(VARS_SECURE);
  for (const size_t Length : {size_t{0}, size_t{63}, size_t{72}, size_t{99}, size_t{100 + 30}, size_t{100 + 70},
                              size_t{0x4A54}, Vars.size() - 1}) {
    VARIABLE_STORE Store;
    EXPECT_NE(ParseVariableStore(Slice(Vars, 0, Length), Store), "") << "cut at " << Length;
  }
}

// The DXE volume of Debian's image has 0xC00000 - 0x50B4F8 = 7,293,704
// bytes free. The loader's file takes 24 + 4 + 3001 (+ 3 to align) + 4 +
// 28 = 3,064 bytes, the payload's 24 + 4 + 8,000,000 + 4 + 10 ("Huge" and
// its terminator) = 8,000,042: 709,402 bytes too many.
TEST_F(FlashImageTest, TooLargeSaysByHowMuchAndThatAKernelDoesNotFit) {
  WriteFile(PathOf("Huge.efi"), MakeImage(8000000));
  ASSERT_EQ(RunTool({"--code", CODE_4M, "--vars", VARS_4M, "--loader", "@/Loader.efi", "--payload", "@/Huge.efi",
                 "--out-code", "@/HugeCode.fd", "--out-vars", "@/HugeVars.fd"}),
            1);
  EXPECT_NE(Errors.find(": 709402 bytes too many"), std::string::npos) << Errors;
  EXPECT_NE(Errors.find("such as Debian's, about 14 MB, does not"), std::string::npos) << Errors;
  EXPECT_FALSE(Exists(PathOf("HugeCode.fd")) || Exists(PathOf("HugeVars.fd")));
}

// The DXE volume has 7,293,704 bytes free after its last file (at an
// 8-byte boundary). The loader's file takes 3,064 bytes (above) and ends at
// an 8-byte boundary; the payload "Fills.efi" of P bytes takes 24 + 4 + P
// (+ the pad to 4) + 4 + 12 ("Fills" and its terminator): P = 7,290,596
// fills the volume to its last byte, one byte more needs 4 more bytes (the
// pad before the user-interface section) and is refused.
TEST_F(FlashImageTest, AVolumeFilledExactlyIsAcceptedAndOneByteMoreIsRefused) {
  WriteFile(PathOf("Fills.efi"), MakeImage(7290596));
  ASSERT_EQ(RunTool({"--code", CODE_4M, "--vars", VARS_4M, "--loader", "@/Loader.efi", "--payload", "@/Fills.efi",
                     "--out-code", "@/FullCode.fd", "--out-vars", "@/FullVars.fd"}),
            0)
      << Errors;
  EXPECT_NE(Output.find("+ 2 files, 0 bytes free;"), std::string::npos) << Output;
  UNPACKED Unpacked;
  Unpack(ReadFile(PathOf("FullCode.fd")), Unpacked);
  ASSERT_FALSE(HasFatalFailure());
  const BYTES Volume = Slice(Unpacked.Bytes, Unpacked.DxeStart, Unpacked.DxeLength);
  const VolumeReader::VOLUME_FOUND Found = VolumeReader::Read(Volume);
  EXPECT_TRUE(Found.Problems.empty()) << Found.Problems.front();
  ASSERT_FALSE(Found.Files.empty());
  const VolumeReader::FILE_FOUND &Last = Found.Files.back();
  EXPECT_EQ(Last.Name, PAYLOAD_FILE);
  EXPECT_EQ(Last.Offset + Le(Volume, Last.Offset + 20, 3), Volume.size()) << "the payload ends the volume";
  EXPECT_EQ(Last.Pe32, ReadFile(PathOf("Fills.efi")));

  WriteFile(PathOf("Fills.efi"), MakeImage(7290597));
  EXPECT_EQ(RunTool({"--code", CODE_4M, "--vars", VARS_4M, "--loader", "@/Loader.efi", "--payload", "@/Fills.efi",
                     "--out-code", "@/OverCode.fd", "--out-vars", "@/OverVars.fd"}),
            1);
  EXPECT_NE(Errors.find("which has 7293704 free: 4 bytes too many"), std::string::npos) << Errors;
  EXPECT_FALSE(Exists(PathOf("OverCode.fd")) || Exists(PathOf("OverVars.fd")));
}

// The outputs take the mode the umask gives a new file: the 4m pair was
// written under 022, the secure pair under 027.
TEST_F(FlashImageTest, OutputsTakeTheModeTheUmaskGives) {
  for (const auto &[Name, Mode] : {std::pair{"Code4m.fd", 0644}, std::pair{"Vars4m.fd", 0644},
                                   std::pair{"CodeSecure.fd", 0640}, std::pair{"VarsSecure.fd", 0640}}) {
    struct stat Made;
    ASSERT_EQ(stat(PathOf(Name).c_str(), &Made), 0) << Name;
    EXPECT_EQ(Made.st_mode & 07777, static_cast<mode_t>(Mode)) << Name;
  }
}

// When one output cannot be written, the other is not either: earlier
// outputs stay as they were and nothing else appears beside them.
TEST_F(FlashImageTest, BothOutputsOrNeither) {
  struct CASE {
    const char *Title;
    std::string OutCode, OutVars;
    int Status;
    const char *Message;
  };
  ASSERT_EQ(mkdir(PathOf("Both").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(PathOf("Both/Folder.fd").c_str(), 0755), 0);
  const CASE Cases[] = {
      {"--out-vars a directory", "@/Both/Code.fd", "@/Both/Folder.fd", 1,
       "cannot write @/Both/Folder.fd: a directory; nothing written"},
      {"--out-code a directory", "@/Both/Folder.fd", "@/Both/Vars.fd", 1,
       "cannot write @/Both/Folder.fd: a directory; nothing written"},
      {"--out-vars in a missing directory", "@/Both/Code.fd", "@/Both/Missing/Vars.fd", 1,
       "cannot write a temporary file beside @/Both/Missing/Vars.fd"},
      {"one file for both", "@/Both/Code.fd", "@/Both/../Both/Code.fd", 2,
       "--out-code and --out-vars name one file"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Title);
    WriteFile(PathOf("Both/Code.fd"), BYTES{1, 2, 3});
    WriteFile(PathOf("Both/Vars.fd"), BYTES{4, 5, 6});
    EXPECT_EQ(RunTool({"--code", CODE_4M, "--vars", VARS_4M, "--loader", "@/Loader.efi", "--payload", "@/Payload.efi",
                       "--out-code", Case.OutCode, "--out-vars", Case.OutVars}),
              Case.Status);
    std::string Message = Case.Message;
    if (Message.find("@/") != std::string::npos) Message.replace(Message.find("@/"), 1, Edited.Directory);
    EXPECT_NE(Errors.find(Message), std::string::npos) << Errors;
    EXPECT_EQ(ReadFile(PathOf("Both/Code.fd")), (BYTES{1, 2, 3}));
    EXPECT_EQ(ReadFile(PathOf("Both/Vars.fd")), (BYTES{4, 5, 6}));
    std::string Listing;
    if (DIR *Directory = opendir(PathOf("Both").c_str())) {
      while (const dirent *Entry = readdir(Directory)) Listing += std::string(Entry->d_name) + " ";
      closedir(Directory);
    }
    for (const char *Name : {". ", ".. ", "Code.fd ", "Vars.fd ", "Folder.fd "}) {
      const size_t At = Listing.find(Name);
      if (At != std::string::npos && (At == 0 || Listing[At - 1] == ' ')) Listing.erase(At, std::strlen(Name));
    }
    EXPECT_EQ(Listing, "") << "left beside the outputs";
    EXPECT_TRUE(rmdir(PathOf("Both/Folder.fd").c_str()) == 0 && mkdir(PathOf("Both/Folder.fd").c_str(), 0755) == 0)
        << "written into the directory";
  }
}

// The outputs' last step, the two renames: when the store's rename fails
// (here a directory has taken its name since the temporaries were written,
// after FlashImage's own checks), the code output is as it was before the
// run, an earlier one kept and none made, and neither temporary is left.
TEST(OutputPair, SecondRenameFailingLeavesTheFirstOutputAsItWas) {
  char Template[] = "/tmp/FlashImagePair.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const std::string Directory = Template;
  const auto Listing = [&Directory] {
    std::vector<std::string> Names;
    if (DIR *Folder = opendir(Directory.c_str())) {
      while (const dirent *Entry = readdir(Folder)) {
        if (std::strcmp(Entry->d_name, ".") != 0 && std::strcmp(Entry->d_name, "..") != 0) Names.push_back(Entry->d_name);
      }
      closedir(Folder);
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  };
  const std::string Code = Directory + "/Code.fd", Vars = Directory + "/Vars.fd";
  for (const bool EarlierCode : {true, false}) {
    SCOPED_TRACE(EarlierCode ? "an earlier code image" : "no earlier code image");
    if (EarlierCode) WriteFile(Code, BYTES{1, 2, 3});
    ASSERT_EQ(mkdir(Vars.c_str(), 0755), 0);
    WriteFile(Vars + "/kept", BYTES{9});
    WriteFile(Directory + "/Code.new", BYTES{4, 5, 6, 7});
    WriteFile(Directory + "/Vars.new", BYTES{8});
    const std::string Error = RenamePairOver(Directory + "/Code.new", Code, Directory + "/Vars.new", Vars);
    EXPECT_NE(Error.find("cannot rename " + Directory + "/Vars.new to " + Vars + ": "), std::string::npos) << Error;
    EXPECT_EQ(Exists(Code), EarlierCode);
    if (EarlierCode) EXPECT_EQ(ReadFile(Code), (BYTES{1, 2, 3}));
    EXPECT_EQ(ReadFile(Vars + "/kept"), BYTES{9});
    EXPECT_EQ(Listing(), EarlierCode ? (std::vector<std::string>{"Code.fd", "Vars.fd"}) : std::vector<std::string>{"Vars.fd"});
    std::remove((Vars + "/kept").c_str());
    rmdir(Vars.c_str());
    std::remove(Code.c_str());
  }
  // And when it succeeds, both are replaced and the earlier code image is gone.
  WriteFile(Code, BYTES{1, 2, 3});
  WriteFile(Vars, BYTES{1});
  WriteFile(Directory + "/Code.new", BYTES{4, 5, 6, 7});
  WriteFile(Directory + "/Vars.new", BYTES{8});
  EXPECT_EQ(RenamePairOver(Directory + "/Code.new", Code, Directory + "/Vars.new", Vars), "");
  EXPECT_EQ(ReadFile(Code), (BYTES{4, 5, 6, 7}));
  EXPECT_EQ(ReadFile(Vars), BYTES{8});
  EXPECT_EQ(Listing(), (std::vector<std::string>{"Code.fd", "Vars.fd"}));
  std::system(("rm -rf " + Directory).c_str());
}

// Tools/build-flash.sh's pair directory put in place: renamed when there
// is none, exchanged with the earlier one (whose contents then lie under
// the new one's old name), refused with both as they were when the place
// holds a file.
TEST(OutputPair, DirectoryPutInPlaceInOneStep) {
  char Template[] = "/tmp/FlashImageSwap.XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const std::string Directory = Template;
  const std::string New = Directory + "/new", Pair = Directory + "/pair";
  ASSERT_EQ(mkdir(New.c_str(), 0755), 0);
  WriteFile(New + "/code", BYTES{1});
  EXPECT_EQ(PutDirectoryInPlace(New, Pair), "");
  EXPECT_EQ(ReadFile(Pair + "/code"), BYTES{1});
  EXPECT_FALSE(Exists(New));

  ASSERT_EQ(mkdir(New.c_str(), 0755), 0);
  WriteFile(New + "/code", BYTES{2});
  EXPECT_EQ(PutDirectoryInPlace(New, Pair), "");
  EXPECT_EQ(ReadFile(Pair + "/code"), BYTES{2});
  EXPECT_EQ(ReadFile(New + "/code"), BYTES{1}) << "the earlier pair under the new one's name";

  WriteFile(Directory + "/file", BYTES{3});
  EXPECT_EQ(PutDirectoryInPlace(New, Directory + "/file"), Directory + "/file is not a directory");
  EXPECT_EQ(ReadFile(Directory + "/file"), BYTES{3});
  EXPECT_EQ(ReadFile(New + "/code"), BYTES{1});
  std::system(("rm -rf " + Directory).c_str());
}

}  // namespace
