// FvPack: volumes it writes are read back by an independent reader, and
// every bad input ends with a message, a non-zero exit and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FvPackCommand.h"
#include "TestImages.h"
#include "VolumeReader.h"

namespace {

constexpr const char LOADER_GUID[] = "5A1C7D2E-3B4F-4E60-9A8B-7C6D5E4F3A21";
// Written in lower case so that the duplicate test can give the same GUID again in upper case.
constexpr const char PAYLOAD_GUID[] = "fbb3f083-5787-45af-badc-664854100f20";
constexpr const char VOLUME_GUID[] = "C0A7E5D1-0B1E-4C3A-8F55-6E2D9B7A4C10";

// The same GUIDs as they lie in a volume: the first three fields are little-endian, so 5A1C7D2E
// becomes 2E 7D 1C 5A, and the last eight bytes keep their order.
constexpr VolumeReader::GUID_BYTES LOADER_BYTES = {0x2E, 0x7D, 0x1C, 0x5A, 0x4F, 0x3B, 0x60, 0x4E,
                                                   0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x3A, 0x21};
constexpr VolumeReader::GUID_BYTES PAYLOAD_BYTES = {0x83, 0xF0, 0xB3, 0xFB, 0x87, 0x57, 0xAF, 0x45,
                                                    0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20};
constexpr VolumeReader::GUID_BYTES VOLUME_BYTES = {0xD1, 0xE5, 0xA7, 0xC0, 0x1E, 0x0B, 0x3A, 0x4C,
                                                   0x8F, 0x55, 0x6E, 0x2D, 0x9B, 0x7A, 0x4C, 0x10};

// Gives each test its own directory with sound and faulty images. Pack runs the command inside the
// test process and keeps what it printed in Output and Errors until the next call.
class FvPackTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/FvPackTest.XXXXXX";
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(mkdtemp(Template), nullptr);
    Directory = Template;
    // The odd length makes the PE32 section need padding: 4 + 301 = 305 bytes, rounded up to 308.
    // A reader that took the padding for data would not get the same image back.
    WriteFile("Loader.efi", MakeImage(301));
    WriteFile("Payload.efi", MakeImage(1024));
    WriteFile("Pe32.efi", MakeImage(512, 0x010B));
    WriteFile("Text.efi", std::vector<uint8_t>(200, 'x'));
    // The arguments after the size are the optional header's magic, the machine and the subsystem;
    // each faulty image changes one of them, so that only one check can refuse it.
    WriteFile("Arm64.efi", MakeImage(512, 0x020B, 0xAA64));
    WriteFile("Driver.efi", MakeImage(512, 0x020B, 0x8664, 11));
    // One byte short of its subsystem field.
    WriteFile("Short.efi", MakeImage(0x98 + 69));
    // The optional header starts at 0x98 and is 112 bytes long, which gives 0x108. The subsystem
    // field ends at 0x98 + 70 = 0xDE, inside the file, so unlike Short.efi this image gets as far
    // as the check of the whole header.
    WriteFile("CutHeaders.efi", MakeImage(0x100));  // the optional header runs to 0x108
    WriteFile("Smile\xF0\x9F\x98\x80.efi", MakeImage(512));
    WriteFile("Byte\xFF.efi", MakeImage(512));
    std::vector<uint8_t> FarHeader = MakeImage(256);
    // Offset 0xF0 is 240, which leaves only 16 of the 256 bytes, while the signature, COFF header
    // and magic need 26.
    FarHeader[0x3C] = 0xF0;  // the PE header would lie past the end
    WriteFile("Truncated.efi", FarHeader);
    // Bears an image's name, so that only the attempt to read it can show that it is a directory.
    mkdir(PathOf("Directory.efi").c_str(), 0755);
  }

  // Removes the outputs and any leftovers along with the inputs. Directory is the template with
  // its X characters filled in, so the shell sees it as one word.
  void TearDown() override { std::system(("rm -rf " + Directory).c_str()); }

  std::string PathOf(const std::string &Name) const { return Directory + "/" + Name; }

  void WriteFile(const std::string &Name, const std::vector<uint8_t> &Bytes) const {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before a test runs Pack.
    std::ofstream(PathOf(Name), std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
  }

  std::vector<uint8_t> ReadFile(const std::string &Name) const {
    std::ifstream Stream(PathOf(Name), std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file; tests that
    // care whether a file is there use Exists.
    return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  }

  bool Exists(const std::string &Name) const {
    struct stat Status;
    return stat(PathOf(Name).c_str(), &Status) == 0;
  }

  // Temporary files a run left beside Out.fv, whatever their names.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> Names;
    if (DIR *Listing = opendir(Directory.c_str())) {
      while (const dirent *Entry = readdir(Listing)) {
        // The dot at the end of the prefix keeps Out.fv itself out of the list.
        if (std::string(Entry->d_name).rfind("Out.fv.", 0) == 0) Names.push_back(Entry->d_name);
      }
      closedir(Listing);
    }
    return Names;
  }

  // Turns "@/" into the test's directory, since the parameter tables are written without knowing
  // its random name. Only the '@' is replaced: "GUID=@/Loader.efi" becomes "GUID=", the directory
  // and "/Loader.efi". One mark is replaced in each argument.
  int Pack(std::vector<std::string> Arguments) {
    for (std::string &Argument : Arguments) {
      const size_t At = Argument.find("@/");
      if (At != std::string::npos) Argument.replace(At, 1, Directory);
    }
    std::ostringstream OutputStream;
    std::ostringstream ErrorStream;
    const int Status = RunFvPack(Arguments, OutputStream, ErrorStream);
    Output = OutputStream.str();
    Errors = ErrorStream.str();
    return Status;
  }

  std::string Directory;
  std::string Output;
  std::string Errors;
};

// Polarity and block size are kept as text because they go onto the command line as they stand;
// the test converts them itself to compare with what was read back.
struct LAYOUT_CASE {
  const char *Title;
  bool Named;
  const char *Polarity;
  const char *BlockSize;
};

// GoogleTest finds this by argument-dependent lookup and shows the title in its messages in place
// of the bytes of the struct.
void PrintTo(const LAYOUT_CASE &Case, std::ostream *Out) { *Out << Case.Title; }

class FvPackLayoutTest : public FvPackTest, public ::testing::WithParamInterface<LAYOUT_CASE> {};

TEST_P(FvPackLayoutTest, VolumeReadsBackWithEveryFileIntact) {
  const LAYOUT_CASE &Case = GetParam();
  std::vector<std::string> Arguments = {"--output", "@/Out.fv", "--erase-polarity", Case.Polarity,
                                        "--block-size", Case.BlockSize};
  if (Case.Named) {
    Arguments.insert(Arguments.end(), {"--name", VOLUME_GUID});
  }
  Arguments.insert(Arguments.end(), {std::string(LOADER_GUID) + "=@/Loader.efi",
                                     std::string(PAYLOAD_GUID) + "=@/Payload.efi"});
  // Stops the test here on failure, as there would be no volume to read back.
  ASSERT_EQ(Pack(Arguments), 0) << Errors;
  EXPECT_EQ(Errors, "");
  EXPECT_EQ(Output, "");

  const std::vector<uint8_t> Volume = ReadFile("Out.fv");
  const VolumeReader::VOLUME_FOUND Found = VolumeReader::Read(Volume);
  // Each problem becomes a failure of its own, so one run shows them all.
  for (const std::string &Problem : Found.Problems) {
    ADD_FAILURE() << Problem;
  }
  EXPECT_EQ(Found.ErasePolarity, std::string(Case.Polarity) == "1");
  EXPECT_EQ(Found.Named, Case.Named);
  if (Case.Named) {
    EXPECT_EQ(Found.VolumeName, VOLUME_BYTES);
  }
  const uint32_t BlockSize = static_cast<uint32_t>(std::stoul(Case.BlockSize));
  // The size must be asserted before the entry is read. One entry is expected because all blocks
  // have the same size.
  ASSERT_EQ(Found.BlockMap.size(), 1u);
  EXPECT_EQ(Found.BlockMap[0].second, BlockSize);
  // The files rarely fill the last block by themselves, so this shows that the volume was filled
  // up to a whole number of blocks.
  EXPECT_EQ(Volume.size() % BlockSize, 0u);

  ASSERT_EQ(Found.Files.size(), 2u);
  EXPECT_EQ(Found.Files[0].Name, LOADER_BYTES);
  EXPECT_EQ(Found.Files[1].Name, PAYLOAD_BYTES);
  for (const VolumeReader::FILE_FOUND &File : Found.Files) {
    EXPECT_EQ(File.Type, 0x09) << "application file type";
    // Firmware file system files start at multiples of 8 bytes from the start of the volume.
    EXPECT_EQ(File.Offset % 8, 0u);
  }
  // MakeImage is called again with the same size to get the expected bytes, so it must give the
  // same image each time.
  EXPECT_EQ(Found.Files[0].Pe32, MakeImage(301));
  EXPECT_EQ(Found.Files[1].Pe32, MakeImage(1024));
  EXPECT_EQ(Found.Files[0].UiName, u"Loader");
  EXPECT_EQ(Found.Files[1].UiName, u"Payload");
  EXPECT_TRUE(Leftovers().empty());
}

// Both polarities are run with and without a name. A block of 8 bytes is the smallest that
// --block-size accepts. The titles become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, FvPackLayoutTest,
                         ::testing::Values(LAYOUT_CASE{"NamedErasedHigh", true, "1", "4096"},
                                           LAYOUT_CASE{"UnnamedErasedLow", false, "0", "4096"},
                                           LAYOUT_CASE{"NamedErasedLowSmallBlocks", true, "0", "512"},
                                           LAYOUT_CASE{"UnnamedErasedHighSmallBlocks", false, "1", "8"}),
                         [](const ::testing::TestParamInfo<LAYOUT_CASE> &Info) { return Info.param.Title; });

TEST_F(FvPackTest, ReaderSeesACorruptedByteInEveryChecksummedPart) {
  // --name is passed so that the volume has an extended header to corrupt; the offsets below hold
  // only for that layout.
  ASSERT_EQ(Pack({"--output", "@/Out.fv", "--name", VOLUME_GUID, std::string(LOADER_GUID) + "=@/Loader.efi"}), 0)
      << Errors;
  const std::vector<uint8_t> Volume = ReadFile("Out.fv");
  // Without this, a reader that found fault with a sound volume would seem to notice each change.
  ASSERT_TRUE(VolumeReader::Read(Volume).Problems.empty());
  // Volume header, pad-file header, extended header, application header,
  // PE32 data: a change in any of them must be noticed.
  for (size_t Offset : {size_t{48 - 4}, size_t{72 + 2}, size_t{96 + 3}, size_t{120 + 20}, size_t{120 + 100}}) {
    // The offsets follow from the layout: a volume header of 72 bytes, the pad file's header of 24
    // at 72, the extended header of 20 at 96, which ends at 116, and the application at the next
    // multiple of 8, 120. Each round flips one bit in a fresh copy, so no change can hide behind
    // an earlier one.
    std::vector<uint8_t> Corrupted = Volume;
    Corrupted[Offset] ^= 0x01;
    EXPECT_FALSE(VolumeReader::Read(Corrupted).Problems.empty()) << "byte " << Offset;
  }
}

// ExitStatus is 1 for bad input and 2 for bad usage. Message is only a part of the expected line,
// since paths in it contain a random directory name.
struct BAD_INPUT_CASE {
  const char *Title;
  std::vector<std::string> Arguments;
  int ExitStatus;
  const char *Message;
};

void PrintTo(const BAD_INPUT_CASE &Case, std::ostream *Out) { *Out << Case.Title; }

class FvPackBadInputTest : public FvPackTest, public ::testing::WithParamInterface<BAD_INPUT_CASE> {};

TEST_P(FvPackBadInputTest, EndsWithAMessageAndNoOutput) {
  const BAD_INPUT_CASE &Case = GetParam();
  EXPECT_EQ(Pack(Case.Arguments), Case.ExitStatus);
  EXPECT_NE(Errors.find(Case.Message), std::string::npos) << Errors;
  // The count covers the whole error text, so a usage error must not print the usage text after
  // its message.
  EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 1) << "one line: " << Errors;
  EXPECT_EQ(Output, "");
  EXPECT_FALSE(Exists("Out.fv"));
  // Checked apart from Out.fv, because a failed run could leave its temporary file under another
  // name.
  EXPECT_TRUE(Leftovers().empty());
}

// Keeps the "@/" mark for Pack to replace, because the tables below are built outside any fixture
// and cannot call PathOf.
const std::string Loader = std::string(LOADER_GUID) + "=@/Loader.efi";

// Some cases put a sound image first, so that the failure comes after an input has been accepted.
// The GUID cases each break one rule: eleven digits in the last group, a letter that is no hex
// digit, and a dash one place early with the length still right. The block size 1001 leaves 1 when
// divided by 8. In the cases with status 2 the command is refused before any image is read.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FvPackBadInputTest,
    ::testing::Values(
        BAD_INPUT_CASE{"MissingImage", {"--output", "@/Out.fv", Loader, std::string(PAYLOAD_GUID) + "=@/None.efi"},
                       1, "cannot read /tmp/FvPackTest"},
        BAD_INPUT_CASE{"ImageIsADirectory", {"--check", std::string(PAYLOAD_GUID) + "=@/Directory.efi"},
                       1, "Directory.efi: a directory"},
        BAD_INPUT_CASE{"ImageNotNamed", {"--check", std::string(PAYLOAD_GUID) + "="}, 1, "no image file named"},
        BAD_INPUT_CASE{"GuidTooShort", {"--output", "@/Out.fv", "FBB3F083-5787-45AF-BADC-664854100F2=@/Loader.efi"},
                       1, "'FBB3F083-5787-45AF-BADC-664854100F2' is not a GUID"},
        BAD_INPUT_CASE{"GuidNotHex", {"--output", "@/Out.fv", "FBB3F083-5787-45AF-BADC-664854100F2G=@/Loader.efi"},
                       1, "is not a GUID"},
        BAD_INPUT_CASE{"GuidDashMisplaced", {"--output", "@/Out.fv", "FBB3F08-35787-45AF-BADC-664854100F20=@/Loader.efi"},
                       1, "is not a GUID"},
        BAD_INPUT_CASE{"VolumeNameNotGuid", {"--output", "@/Out.fv", "--name", "Launch", Loader},
                       1, "volume name 'Launch' is not a GUID"},
        BAD_INPUT_CASE{"DuplicateGuidInOtherCase",
                       {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Loader.efi",
                        "FBB3F083-5787-45AF-BADC-664854100F20=@/Payload.efi"},
                       1, "file GUID FBB3F083-5787-45AF-BADC-664854100F20 is given twice"},
        BAD_INPUT_CASE{"Pe32NotPlus", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Pe32.efi"},
                       1, "Pe32.efi is not an x86-64 EFI application: a 32-bit PE32 image, not PE32+"},
        BAD_INPUT_CASE{"NotAnImage", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Text.efi"},
                       1, "Text.efi is not an x86-64 EFI application: no MZ header"},
        BAD_INPUT_CASE{"PeHeaderPastEnd", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Truncated.efi"},
                       1, "Truncated.efi is not an x86-64 EFI application: the PE header lies outside the file"},
        BAD_INPUT_CASE{"OtherMachine", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Arm64.efi"},
                       1, "Arm64.efi is not an x86-64 EFI application: built for machine 0xAA64, not x86-64 (0x8664)"},
        BAD_INPUT_CASE{"Driver", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Driver.efi"},
                       1, "Driver.efi is not an x86-64 EFI application: subsystem 11 (an EFI boot-service driver), "
                          "not an EFI application (10)"},
        BAD_INPUT_CASE{"NoSubsystemField", {"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Short.efi"},
                       1, "Short.efi is not an x86-64 EFI application: the optional header ends before its subsystem"},
        // U+1F600 needs two UCS-2 units; 0xFF is no UTF-8 at all.
        BAD_INPUT_CASE{"NameOutsideUcs2", {"--check", std::string(PAYLOAD_GUID) + "=@/Smile\xF0\x9F\x98\x80.efi"},
                       1, "the file name of /tmp/FvPackTest"},
        BAD_INPUT_CASE{"NameNotUtf8", {"--check", std::string(PAYLOAD_GUID) + "=@/Byte\xFF.efi"},
                       1, "Byte\xFF.efi is not UTF-8 text of the basic multilingual plane, which its user-interface "
                          "name (UCS-2) cannot hold"},
        BAD_INPUT_CASE{"HeadersCut", {"--check", std::string(PAYLOAD_GUID) + "=@/CutHeaders.efi"},
                       1, "CutHeaders.efi is not an x86-64 EFI application: the optional header of 112 bytes ends, "
                          "past the end of the file (256 bytes; a truncated copy?)"},
        BAD_INPUT_CASE{"CheckRefusesADriver", {"--check", std::string(PAYLOAD_GUID) + "=@/Driver.efi"},
                       1, "Driver.efi is not an x86-64 EFI application: subsystem 11"},
        BAD_INPUT_CASE{"CheckTakesNoOutput", {"--check", "--output", "@/Out.fv", Loader}, 2,
                       "--check writes nothing; it takes no --output"},
        BAD_INPUT_CASE{"NoOutput", {Loader}, 2, "no --output given"},
        BAD_INPUT_CASE{"NoImage", {"--output", "@/Out.fv"}, 2, "no GUID=IMAGE given"},
        BAD_INPUT_CASE{"UnknownOption", {"--output", "@/Out.fv", "--compress", Loader}, 2, "unknown option --compress"},
        BAD_INPUT_CASE{"UnknownShortOption", {"--output", "@/Out.fv", "-v", Loader}, 2, "unknown option -v"},
        BAD_INPUT_CASE{"OptionWithoutValue", {Loader, "--output"}, 2, "--output needs a value"},
        BAD_INPUT_CASE{"BadPolarity", {"--output", "@/Out.fv", "--erase-polarity", "2", Loader}, 2,
                       "--erase-polarity takes 0 or 1"},
        BAD_INPUT_CASE{"BadBlockSize", {"--output", "@/Out.fv", "--block-size", "1001", Loader}, 2,
                       "--block-size takes a non-zero multiple of 8"},
        BAD_INPUT_CASE{"NotGuidEqualsImage", {"--output", "@/Out.fv", "@/Loader.efi"}, 2, "is not GUID=IMAGE"}),
    [](const ::testing::TestParamInfo<BAD_INPUT_CASE> &Info) { return Info.param.Title; });

// --help answers wherever it stands, even beside a complete command, and
// packs nothing.
TEST_F(FvPackTest, HelpPrintsUsageAndWritesNothing) {
  // The last command would pack a volume if --help were not there, so the missing Out.fv shows
  // that help came first.
  for (const std::vector<std::string> &Arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--output", "@/Out.fv", Loader, "--help"}}) {
    EXPECT_EQ(Pack(Arguments), 0);
    // rfind with position 0 can match only at the start, so nothing may be printed before the
    // usage text.
    EXPECT_EQ(Output.rfind("usage: FvPack --output FILE", 0), 0u) << Output;
    EXPECT_EQ(Errors, "");
    EXPECT_FALSE(Exists("Out.fv"));
  }
}

// The size limit of one FFS2 file is 0xFFFFFF bytes with its headers: an
// image that only just fits is packed, one that does not is refused, and
// --check says the same without writing anything.
TEST_F(FvPackTest, FileSizeLimitIsHeldToTheByte) {
  // File header 24, the PE32 section (4 + N, padded to 4 bytes) and the
  // user-interface section of a four-letter name (4 + 10): the largest N
  // for which 24 + AlignUp(4 + N, 4) + 14 <= 0xFFFFFF.
  const size_t Largest = 16777172;
  // Here 4 + 16777172 = 16777176 is already a multiple of 4, and 24 + 16777176 + 14 = 16777214,
  // one below the limit of 16777215. One byte more rounds up to 16777180 and gives 16777218. Both
  // files need names of four letters for these sums to hold.
  WriteFile("Fits.efi", MakeImage(Largest));
  WriteFile("Over.efi", MakeImage(Largest + 1));
  const std::string Fits = std::string(PAYLOAD_GUID) + "=@/Fits.efi";
  const std::string TooLarge = std::string(PAYLOAD_GUID) + "=@/Over.efi";
  EXPECT_EQ(Pack({"--check", Fits}), 0) << Errors;
  EXPECT_EQ(Pack({"--check", TooLarge}), 1);
  EXPECT_NE(Errors.find("is too large for FFS2"), std::string::npos) << Errors;
  // The refused image is packed before the one that fits; the other way round, Out.fv would
  // already exist and the next check would fail.
  EXPECT_EQ(Pack({"--output", "@/Out.fv", TooLarge}), 1);
  EXPECT_FALSE(Exists("Out.fv"));
  ASSERT_EQ(Pack({"--output", "@/Out.fv", Fits}), 0) << Errors;
  EXPECT_TRUE(VolumeReader::Read(ReadFile("Out.fv")).Problems.empty());
}

TEST_F(FvPackTest, CheckOfGoodImagesWritesNothing) {
  // Two images are given so that the check also covers a volume with more than one file.
  EXPECT_EQ(Pack({"--check", Loader, std::string(PAYLOAD_GUID) + "=@/Payload.efi"}), 0) << Errors;
  EXPECT_EQ(Errors, "");
  EXPECT_FALSE(Exists("Out.fv"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(FvPackTest, BadInputLeavesAnEarlierVolumeUntouched) {
  ASSERT_EQ(Pack({"--output", "@/Out.fv", Loader}), 0) << Errors;
  const std::vector<uint8_t> Before = ReadFile("Out.fv");
  // The first image is sound and the second is not, so the run fails after part of its input has
  // been accepted, with the output path already in use.
  EXPECT_EQ(Pack({"--output", "@/Out.fv", Loader, std::string(PAYLOAD_GUID) + "=@/Text.efi"}), 1);
  EXPECT_EQ(ReadFile("Out.fv"), Before);
  EXPECT_TRUE(Leftovers().empty());
}

// Two builds packing one output at the same moment must not trip over each
// other's temporary file: both succeed and the output is one whole volume.
TEST_F(FvPackTest, RunsWritingOneOutputAtOnceBothSucceed) {
  // Full paths are used because RunFvPack is called directly: Pack stores its results in members
  // of the fixture, which two threads would then write at the same time.
  const std::vector<std::string> Arguments = {"--output", PathOf("Out.fv"), std::string(LOADER_GUID) + "=" + PathOf("Loader.efi"),
                                              std::string(PAYLOAD_GUID) + "=" + PathOf("Payload.efi")};
  // Whether the two runs overlap is up to the scheduler, so repeating them makes a clash more
  // likely to show. From the second round on, both also replace an existing file.
  for (int Round = 0; Round < 20; Round++) {
    int Results[2] = {-1, -1};
    // Each run has a stream of its own, used for output and errors alike, so the threads share no
    // stream and a failure shows all that its run printed.
    std::ostringstream Messages[2];
    std::thread First([&] { Results[0] = RunFvPack(Arguments, Messages[0], Messages[0]); });
    std::thread Second([&] { Results[1] = RunFvPack(Arguments, Messages[1], Messages[1]); });
    // Both threads must be joined before their results are read, and before an ASSERT can leave
    // the function: destroying a thread that is still joinable ends the process.
    First.join();
    Second.join();
    ASSERT_EQ(Results[0], 0) << Messages[0].str();
    ASSERT_EQ(Results[1], 0) << Messages[1].str();
    ASSERT_TRUE(VolumeReader::Read(ReadFile("Out.fv")).Problems.empty()) << "round " << Round;
    ASSERT_TRUE(Leftovers().empty());
  }
}

TEST_F(FvPackTest, UnwritableOutputIsReportedAndLeavesNothing) {
  EXPECT_EQ(Pack({"--output", "@/NoSuchDirectory/Out.fv", Loader}), 1);
  EXPECT_NE(Errors.find("cannot write"), std::string::npos) << Errors;
  // The missing directory must not be created on the way to the failure.
  EXPECT_FALSE(Exists("NoSuchDirectory"));
}

// An image path that names a directory is bad input with a message, not a crash.
TEST_F(FvPackTest, ADirectoryAsTheImageIsRefused) {
  ASSERT_EQ(mkdir(PathOf("Folder.efi").c_str(), 0755), 0);
  EXPECT_EQ(Pack({"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/Folder.efi"}), 1);
  // Unlike the case in the table, this one matches the message through to its end, with the full
  // path and the note that nothing was written.
  EXPECT_NE(Errors.find("cannot read " + PathOf("Folder.efi") + ": a directory; nothing written"), std::string::npos)
      << Errors;
  EXPECT_FALSE(Exists("Out.fv"));
}

// The output cannot replace a directory: the temporary file goes again.
TEST_F(FvPackTest, AnOutputThatIsADirectoryIsRefusedAndLeavesNothing) {
  ASSERT_EQ(mkdir(PathOf("Out.fv").c_str(), 0755), 0);
  // The entry inside serves as a witness: if it is still there afterwards, the directory was
  // neither replaced nor emptied.
  ASSERT_EQ(mkdir(PathOf("Out.fv/inside").c_str(), 0755), 0);
  EXPECT_EQ(Pack({"--output", "@/Out.fv", Loader}), 1);
  // Only the start of the temporary name is matched, because what follows "partial." is not fixed
  // by this test. The error comes from the rename, so the volume had been written by then and
  // Leftovers shows whether it was removed.
  EXPECT_NE(Errors.find("cannot rename " + PathOf("Out.fv.partial.")), std::string::npos) << Errors;
  EXPECT_TRUE(Exists("Out.fv/inside"));
  EXPECT_TRUE(Leftovers().empty());
}

// A write that fails part-way (here the file size limit, as a full disk
// would) is reported, and neither the output nor the temporary file stays.
TEST_F(FvPackTest, AFailingWriteLeavesNoOutputAndNoTemporaryFile) {
  rlimit Limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Limit), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again afterwards.
  const rlimit Small = {1024, Limit.rlim_max};  // the volume is one 4 KiB block
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which is the "File too large" expected below.
  void (*Handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  const int Status = Pack({"--output", "@/Out.fv", Loader});
  // The limit and the handler belong to the whole process, so they are put back before anything is
  // checked; otherwise later tests could not write files above 1024 bytes.
  setrlimit(RLIMIT_FSIZE, &Limit);
  std::signal(SIGXFSZ, Handler);
  EXPECT_EQ(Status, 1);
  EXPECT_NE(Errors.find("cannot write " + PathOf("Out.fv.partial.")), std::string::npos) << Errors;
  EXPECT_NE(Errors.find(": File too large; nothing written"), std::string::npos) << Errors;
  EXPECT_FALSE(Exists("Out.fv"));
  EXPECT_TRUE(Leftovers().empty());
}

// The user-interface name is the file's base name less its last extension;
// a name that is all extension (".efi") or has none stays whole. UTF-8 is
// decoded: U+00DC, U+00EF, U+00F8, U+00E9 and U+20AC are one UCS-2 unit each.
TEST_F(FvPackTest, TheFilesNameIsItsBaseNameWithoutTheExtension) {
  // The literal with the accented letters is split before "d" because a hex escape takes in all
  // the hex digits that follow it: \xB8 and d would be read as one number too large for a char.
  // Only the last extension goes, so "a.b.efi" keeps its first dot.
  for (const auto &[File, Name] : std::vector<std::pair<std::string, std::u16string>>{
           {"Shell", u"Shell"},
           {".efi", u".efi"},
           {"a.b.efi", u"a.b"},
           {"\xC3\x9Cn\xC3\xAF c\xC3\xB8""d\xC3\xA9 \xE2\x82\xAC.efi", {0xDC, 'n', 0xEF, ' ', 'c', 0xF8, 'd', 0xE9, ' ', 0x20AC}}}) {
    WriteFile(File, MakeImage(512));
    // Each round replaces the Out.fv of the round before, so the run must succeed before the file
    // is read, or an older volume would be checked.
    ASSERT_EQ(Pack({"--output", "@/Out.fv", std::string(PAYLOAD_GUID) + "=@/" + File}), 0) << Errors;
    const VolumeReader::VOLUME_FOUND Found = VolumeReader::Read(ReadFile("Out.fv"));
    EXPECT_TRUE(Found.Problems.empty());
    // Asserted, not just expected, because the next line reads the first entry.
    ASSERT_EQ(Found.Files.size(), 1u);
    EXPECT_EQ(Found.Files[0].UiName, Name) << File;
  }
}

}  // namespace
