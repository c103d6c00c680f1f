// The launch sequence from the entry point to the payload's exit status.
#include <gtest/gtest.h>

#include "LoaderBoard.h"

namespace Fake {
namespace {

using Launch = LaunchWorld;

// The path given to LoadImage is the volume's path joined with the payload's file node. The
// firmware splits it again: the volume part becomes the payload's DeviceHandle and the rest its
// FilePath.
TEST_F(Launch, PayloadFromTheLoadersVolumeRunsAndItsStatusIsReturned) {
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.LastLoadImagePath, ExpectedFullPath());
  // A null source with size 0 makes the firmware find the file through the path; the loader does
  // not read the payload into memory itself.
  EXPECT_TRUE(Called("LoadImage BootPolicy=TRUE Path=[" + Hex(ExpectedFullPath()) + "] Source=null SourceSize=0"));
  const ImageView &Seen = Payload();
  EXPECT_EQ(Seen.ParentHandle, Loader);
  EXPECT_EQ(Seen.DeviceHandle, Volume);
  EXPECT_EQ(Seen.FilePath, PayloadNode());
  EXPECT_EQ(LoaderGlobals.SystemTable, Firmware.SystemTable());
  EXPECT_EQ(LoaderGlobals.BootServices, Firmware.BootServices());
  ExpectNothingLeft();
}

TEST_F(Launch, PayloadSharesTheLoadersOptionsBuffer) {
  ASSERT_EQ(StartLoader(), EFI_SUCCESS);
  // Pointer equality is meant: the payload gets the loader's own buffer and not a copy, so the
  // loader has nothing to free for it. The size is in bytes, two for each CHAR16.
  EXPECT_EQ(Payload().LoadOptions, Options.data());
  EXPECT_EQ(Payload().LoadOptionsSize, Options.size() * sizeof(CHAR16));
  ExpectNothingLeft();
}

// The size is the loaded image's full 32-bit LoadOptionsSize: options
// past what 8 or 16 bits can count reach the payload whole.
TEST(LaunchOnBoards, OptionsOfAnySizeReachThePayloadWhole) {
  // A count cut to 8 bits would turn 256 into 0 and 257 into 1; one cut to 16 bits would do the
  // same to 65536 and 65537. The odd sizes also show that the byte count is not rounded to whole
  // CHAR16 units.
  for (UINT32 Size : {1u, 255u, 256u, 257u, 65535u, 65536u, 65537u, 0x100001u}) {
    SCOPED_TRACE(Size);
    LoaderBoard Board;
    Bytes Options(Size);
    for (UINT32 Index = 0; Index < Size; Index++) {
      // Index * 7 alone repeats every 256 bytes. The second term grows by 1 or 2 over that
      // distance, so bytes 256 apart differ and a block shifted by 256 is noticed.
      Options[Index] = static_cast<UINT8>(Index * 7 + Index / 251);
    }
    Board.Firmware.LoadedImageOf(Board.Loader)->LoadOptionsSize = Size;
    Board.Firmware.LoadedImageOf(Board.Loader)->LoadOptions = Options.data();
    ASSERT_EQ(Board.StartLoader(), EFI_SUCCESS);
    EXPECT_EQ(Board.Payload().LoadOptionsSize, Size);
    EXPECT_EQ(Board.Payload().LoadOptions, Options.data());
    EXPECT_TRUE(Board.Payload().Options == Options) << "the payload reads other bytes than the loader was given";
    Board.ExpectNothingLeft();
  }
}

TEST_F(Launch, NoOptionsAreHandedOverWhenTheirSizeIsZero) {
  // The size alone decides whether there are options; a pointer that is still set must not be
  // passed on with a size of 0.
  Firmware.LoadedImageOf(Loader)->LoadOptionsSize = 0;  // the pointer stays set
  ASSERT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Payload().LoadOptions, nullptr);
  EXPECT_EQ(Payload().LoadOptionsSize, 0u);
  // Nothing to hand over: the payload's loaded image is not even looked up
  // (the payload's own look at itself comes within StartImage).
  for (const FallibleCall &Call : Firmware.FallibleCalls) {
    EXPECT_FALSE(Call.Service == "HandleProtocol" && Call.Subject == "LoadedImage on Payload" && Call.Within.empty())
        << "the loader looked up the payload's loaded image";
  }
  ExpectNothingLeft();
}

TEST_F(Launch, PayloadExitStatusIsReturnedUnchanged) {
  // The list mixes success, a warning, named errors and two values without a name, one with the
  // error bit and one without. The loader has to pass them through without sorting them into
  // success or failure.
  for (EFI_STATUS Exit : {EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_ABORTED, EFI_LOAD_ERROR, 0x8000000000001234ULL,
                          0x7FFFFFFFFFFFFFFFULL}) {
    SCOPED_TRACE(StatusName(Exit));
    Bytes Path = BuildPath({PciNode(0, 0x1F), FvNode(LOADER_VOLUME_NAME)});
    // Byte 5 is the last data byte of the 6-byte PCI node, so changing it leaves the node's Length
    // intact and the path valid. The low bytes of the listed statuses all differ, for example 0x34
    // for 0x8000000000001234, which keeps the volume paths apart.
    Path[5] = static_cast<UINT8>(Exit);  // a volume of its own for each exit status
    PlaceLoader(Path, {PayloadFile(Exit)});
    Firmware.StartedImages.clear();
    EXPECT_EQ(StartLoader(), Exit);
    ExpectNothingLeft();
  }
}

TEST_F(Launch, ExitDataThePayloadLeavesIsFreed) {
  // The file entry reads: GUID, status of LoadImage, exit status, exit data. StartImage hands exit
  // data over in a pool buffer that the caller must free, here even though the payload ended with
  // an error.
  PlaceLoader(BuildPath({PciNode(0, 0x1C), FvNode(LOADER_VOLUME_NAME)}),
              {{PAYLOAD_FILE_GUID, EFI_SUCCESS, EFI_ABORTED, u"user pressed escape"}});
  EXPECT_EQ(StartLoader(), EFI_ABORTED);
  ExpectNothingLeft();
}

// What the launch returns when a required step fails, and that a failed
// launch leaves nothing behind.
TEST_F(Launch, WithoutATextConverterTheResultIsNotReadyAndNothingLoads) {
  Firmware.RemoveTextConverter();
  EXPECT_EQ(StartLoader(), 0x8000000000000006ull) << "EFI_NOT_READY";
  EXPECT_FALSE(Called("LoadImage"));
  // Platform preparation comes before the payload path is built, so a launch that fails on the
  // path has already written to the hardware.
  EXPECT_EQ(Firmware.MmioWrites.at(0xFE00D5FB), 0x55) << "platform preparation still ran";
  ExpectNothingLeft();
}

TEST_F(Launch, TextConverterIsLookedUpOnceForTheImagesLife) {
  ASSERT_EQ(StartLoader(), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // The launch has built this path once; this second call must reuse the converter found then. The
  // returned path belongs to the caller, hence the FreePool below.
  ASSERT_EQ(BuildPayloadFilePath(&Path), EFI_SUCCESS);
  UINTN Lookups = 0;
  for (const FallibleCall &Call : Firmware.FallibleCalls) {
    // Other protocols are located during a launch too, so only lookups of the text converter are
    // counted.
    Lookups += Call.Service == "LocateProtocol" && Call.Detail == "DevicePathFromText" ? 1 : 0;
  }
  EXPECT_EQ(Lookups, 1u);
  EXPECT_EQ(PathBytes(Path), PayloadNode());
  Firmware.FreePool(Path);
  ExpectNothingLeft();
}

TEST_F(Launch, WithoutItsOwnLoadedImageTheLoaderReturnsTheLookupError) {
  Firmware.UninstallProtocol(Loader, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  // The error of the lookup comes back as it is, unlike a missing text converter, which is
  // reported as EFI_NOT_READY.
  EXPECT_EQ(StartLoader(), EFI_UNSUPPORTED);
  EXPECT_FALSE(Called("LoadImage"));
  ExpectNothingLeft();
}

// A missing volume path does not stop the launch. It enters the join as null, which yields a copy
// of the payload path, and it is LoadImage that then finds no file.
TEST_F(Launch, WithoutAVolumePathThePayloadPathAloneIsLoaded) {
  Firmware.UninstallProtocol(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID);
  EXPECT_EQ(StartLoader(), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.LastLoadImagePath, PayloadNode());
  ExpectNothingLeft();
}

TEST_F(Launch, AnInvalidVolumePathGivesLoadImageANullPath) {
  // A node of length 0 makes the path invalid. Unlike a missing path, which the join tolerates,
  // this makes the join return null, and the loader still calls LoadImage with that null, whose
  // error becomes the result.
  PlaceLoader(BuildPath({{0x01, 0x01, {}, 0}}), {PayloadFile()});
  EXPECT_EQ(StartLoader(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Called("LoadImage BootPolicy=TRUE Path=[] Source=null"));
  ExpectNothingLeft();
}

TEST_F(Launch, WhenTheConverterYieldsNullTheVolumePathAloneIsLoaded) {
  // The mirror image of the missing volume path: the second path is null, so the join copies the
  // first.
  Firmware.ConverterYieldsNull = true;
  EXPECT_EQ(StartLoader(), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.LastLoadImagePath, VolumePath);
  ExpectNothingLeft();
}

TEST_F(Launch, WithNeitherPathALoneEndNodeIsLoaded) {
  Firmware.ConverterYieldsNull = true;
  Firmware.UninstallProtocol(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID);
  EXPECT_EQ(StartLoader(), EFI_NOT_FOUND);
  // Two null paths join to a 4-byte end node rather than to null, so LoadImage answers
  // EFI_NOT_FOUND here and not EFI_INVALID_PARAMETER.
  EXPECT_EQ(Firmware.LastLoadImagePath, BuildPath({}));
  ExpectNothingLeft();
}

TEST_F(Launch, LoadImageErrorsAreReturned) {
  struct Case {
    const char *Name;
    std::vector<ImageFile> Files;
    EFI_STATUS Expected;
  };
  const EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const std::vector<Case> Cases = {
      {"payload missing from the volume", {{Other, EFI_SUCCESS, EFI_SUCCESS, {}}}, EFI_NOT_FOUND},
      {"corrupt payload", {{PAYLOAD_FILE_GUID, EFI_LOAD_ERROR, EFI_SUCCESS, {}}}, EFI_LOAD_ERROR},
      {"payload refused by platform policy", {{PAYLOAD_FILE_GUID, EFI_ACCESS_DENIED, EFI_SUCCESS, {}}}, EFI_ACCESS_DENIED},
      {"payload fails verification", {{PAYLOAD_FILE_GUID, EFI_SECURITY_VIOLATION, EFI_SUCCESS, {}}},
       EFI_SECURITY_VIOLATION},
  };
  UINT8 Instance = 0;
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    // The counter gives each case a volume path of its own, so the payload cannot be found on the
    // volume of an earlier case.
    PlaceLoader(BuildPath({PciNode(++Instance, 0), FvNode(LOADER_VOLUME_NAME)}), Each.Files);
    // Clearing the trace limits the Called checks below to this case's launch.
    Firmware.Trace.clear();
    EXPECT_EQ(StartLoader(), Each.Expected);
    EXPECT_FALSE(Called("StartImage"));
    // An image that failed verification was still created: it is unloaded.
    EXPECT_EQ(Called("UnloadImage"), Each.Expected == EFI_SECURITY_VIOLATION);
    ExpectNothingLeft();
  }
}

TEST_F(Launch, PayloadWithoutALoadedImageStillStartsWithoutOptions) {
  // The first LoadedImage lookup is the loader's own and must succeed; the second is for the
  // payload, and its failure costs only the options, not the launch.
  Firmware.InjectFault("HandleProtocol", "LoadedImage", 2, EFI_UNSUPPORTED);
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Payload().LoadOptionsSize, 0u);
  EXPECT_EQ(Firmware.LoadedImageOf(Loader)->LoadOptions, Options.data()) << "the loader's own options stay";
  ExpectNothingLeft();
}

TEST_F(Launch, APayloadThatLoadsWithAWarningStartsWithTheOptions) {
  // The warning has its top bit clear, so the image counts as loaded: it is given the options and
  // started. Only an error such as EFI_SECURITY_VIOLATION leads to UnloadImage.
  PlaceLoader(BuildPath({PciNode(0, 0x1B), FvNode(LOADER_VOLUME_NAME)}),
              {{PAYLOAD_FILE_GUID, EFI_WARN_STALE_DATA, EFI_ABORTED, {}}});
  EXPECT_EQ(StatusName(StartLoader()), StatusName(EFI_ABORTED)) << "the payload's status, not the warning";
  EXPECT_EQ(Payload().LoadOptions, Options.data());
  EXPECT_EQ(Payload().LoadOptionsSize, Options.size() * sizeof(CHAR16));
  EXPECT_FALSE(Called("UnloadImage"));
  ExpectNothingLeft();
}

// StartImage refusing the payload leaves it loaded: the loader cannot tell
// that refusal from the payload's own exit status, after which the image
// is gone.
TEST_F(Launch, StartImageErrorsAreReturned) {
  Firmware.InjectFault("StartImage", "", 1, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(StartLoader(), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Firmware.StartedImages.empty());
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
  EXPECT_EQ(Firmware.OpenEvents(), 0u);
  // One image is expected to stay, so buffers, events and images are counted separately here
  // instead of through ExpectNothingLeft.
  EXPECT_EQ(Firmware.LoadedImageCount(), 1u);
  EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace Fake
