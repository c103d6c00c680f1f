// The launch stages: platform preparation, screen-region hand-off and the
// ready-to-boot signal, each on a board that has or lacks what it needs.
#include <gtest/gtest.h>

#include "LoaderBoard.h"

namespace Fake {
namespace {

using Stages = LaunchWorld;

// Compares the whole recorded trace of one launch with a fixed list, so an added, missing or
// reordered firmware call fails here. The other tests in this fixture look at single stages. A
// deliberate change to the loader's call sequence needs the same change in this list.
TEST_F(Stages, OneLaunchTakesTheWholeRoadInOrder) {
  FullPlatform();
  ASSERT_EQ(StartLoader(), EFI_SUCCESS);
  // The numbers are part of the match. The two pool buffers, of 24 and 44 bytes, are allocated
  // while the path is built and freed after the payload has run, in the order of their allocation.
  const std::vector<std::string> Road = {
      // platform preparation
      "Mmio.Write8 0xFE00D5FB 0x55",
      "ConOut.SetAttribute 0x7",
      "ConOut.Reset FALSE",
      "ConOut.ClearScreen",
      "LocateProtocol Pcd",
      "Pcd.Set8 832 7",
      "Pcd.Set8 831 4",
      "Pcd.Set8 833 1",
      "LocateProtocol SimplePointer",
      "Pointer0.Reset TRUE",
      // the payload's path, from its text and the loader's own volume
      "LocateProtocol DevicePathFromText",
      "ConvertTextToDevicePath FvFile(FBB3F083-5787-45af-BADC-664854100F20)",
      "AllocatePool 4 24",
      "HandleProtocol LoadedImage",
      "HandleProtocol DevicePath",
      "AllocatePool 4 44",
      "LoadImage BootPolicy=TRUE Path=[" + Hex(ExpectedFullPath()) + "] Source=null SourceSize=0",
      // screen-region hand-off
      "LocateProtocol PrelaunchHook",
      "Hook.PreLaunch",
      "LocateProtocol ScreenRegion",
      "LocateProtocol GraphicsOutput",
      "Region.SetRegion 0 0 1024 768",
      "Region.Apply",
      "Region.Finish",
      // load options, ready-to-boot, start
      "HandleProtocol LoadedImage",
      "CreateEventEx Type=0x200 Tpl=8 Notify=set Context=null Group=ReadyToBoot",
      "SignalEvent",
      "Notify BootManager",
      "CloseEvent",
      "StartImage",
      "HandleProtocol LoadedImage",  // the payload looks at itself
      "Payload runs",
      // the payload path, then the joined path
      "FreePool 24",
      "FreePool 44",
  };
  EXPECT_EQ(Firmware.Trace, Road);
  // The map sorts by token, so this checks the final values, while the trace above fixes the order
  // of the writes: 832, 831, 833.
  EXPECT_EQ(Firmware.PcdValues, (std::map<UINTN, UINT8>{{831, 4}, {832, 7}, {833, 1}}));
  EXPECT_EQ(Payload().ReadyToBootSignals, 1u);
  ExpectNothingLeft();
}

// The register write belongs to platform preparation, which runs before the image is loaded. A
// failing LoadImage must therefore leave exactly one write behind, as the first line of the trace,
// and its status must come back from the launch unchanged.
TEST_F(Stages, TheRegisterIsWrittenEvenWhenTheLaunchFails) {
  Firmware.InjectFault("LoadImage", "", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(StartLoader(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Firmware.MmioWrites, (std::map<UINTN, UINT8>{{0xFE00D5FB, 0x55}}));
  EXPECT_EQ(Firmware.Trace.front(), "Mmio.Write8 0xFE00D5FB 0x55");
  ExpectNothingLeft();
}

// A missing database is no error: the launch still succeeds. Three lookups for three rows show
// that a failed lookup is not remembered, and the global pointer stays null.
TEST_F(Stages, WithoutAPcdDatabaseTheWritesAreSkipped) {
  // Every row looks for the database again, since none was cached.
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_TRUE(Lines("Pcd.Set8").empty());
  EXPECT_EQ(Lines("LocateProtocol Pcd").size(), 3u);
  EXPECT_EQ(LoaderGlobals.PcdInterface, nullptr);
  ExpectNothingLeft();
}

// With the first lookup failing, the row for 832 is lost and not retried. The second lookup
// succeeds for 831 and its result serves 833 as well, which gives two writes and two lookups in
// all.
TEST_F(Stages, APcdDatabaseFoundOnALaterLookupIsCachedFromThen) {
  Firmware.InstallPcd();
  Firmware.InjectFault("LocateProtocol", "Pcd", 1, EFI_NOT_FOUND);
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Lines("Pcd.Set8"), (std::vector<std::string>{"Pcd.Set8 831 4", "Pcd.Set8 833 1"}));
  EXPECT_EQ(Lines("LocateProtocol Pcd").size(), 2u);
  EXPECT_NE(LoaderGlobals.PcdInterface, nullptr);
  ExpectNothingLeft();
}

TEST(StagesOnBoards, OnlyTheFirstPointerDeviceIsReset) {
  for (UINTN Devices : {0, 1, 3}) {
    SCOPED_TRACE(Devices);
    // A new board for each count keeps the trace to a single launch, so lines of an earlier round
    // can't satisfy or spoil the comparison.
    LoaderBoard Board;
    Board.Firmware.AddPointerDevices(Devices);
    EXPECT_EQ(Board.StartLoader(), EFI_SUCCESS);
    EXPECT_EQ(Board.Lines("Pointer"),
              Devices == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Pointer0.Reset TRUE"});
    Board.ExpectNothingLeft();
  }
}

// The hook depends on nothing but its own protocol, whereas the region calls need both the region
// protocol and a graphics output to take the size from. Either one missing drops all three region
// calls together, and the payload starts in every case.
TEST(StagesOnBoards, ScreenRegionHandOffUsesWhatThePlatformHas) {
  struct Case {
    const char *Name;
    bool Hook, Region, Graphics;
    std::vector<std::string> Calls;
  };
  const std::vector<Case> Cases = {
      {"everything", true, true, true,
       {"Hook.PreLaunch", "Region.SetRegion 0 0 1280 720", "Region.Apply", "Region.Finish"}},
      {"no hook", false, true, true, {"Region.SetRegion 0 0 1280 720", "Region.Apply", "Region.Finish"}},
      {"region without graphics output", true, true, false, {"Hook.PreLaunch"}},
      {"graphics without region", true, false, true, {"Hook.PreLaunch"}},
      {"neither platform protocol", false, false, true, {}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    LoaderBoard Board;
    if (Each.Hook) Board.Firmware.InstallPrelaunchHook();
    if (Each.Region) Board.Firmware.InstallScreenRegion();
    if (Each.Graphics) Board.Firmware.InstallGraphics(1280, 720);
    EXPECT_EQ(Board.StartLoader(), EFI_SUCCESS);
    // Hook lines are gathered first and region lines appended, so this comparison can't tell
    // whether the hook ran before the region calls. The full-road test above fixes that order.
    std::vector<std::string> Calls = Board.Lines("Hook.");
    for (const std::string &Line : Board.Lines("Region.")) {
      Calls.push_back(Line);
    }
    EXPECT_EQ(Calls, Each.Calls);
    EXPECT_EQ(Board.Firmware.StartedImages.size(), 1u) << "the payload starts regardless";
    Board.ExpectNothingLeft();
  }
}

// The mode changes during LoadImage, so a size read before the load would be the old one and fail.
// Both new values have the top bit set: widened as signed numbers, 0x80000000 would no longer
// print as 2147483648.
TEST_F(Stages, TheRegionGetsTheModeCurrentAtHandOffWidenedWithoutSign) {
  FullPlatform();
  // A platform driver changes the mode while the payload loads.
  Firmware.OnImageLoaded = [this] { Firmware.SetResolution(0xFFFFFFFF, 0x80000000); };
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Lines("Region.SetRegion"), (std::vector<std::string>{"Region.SetRegion 0 0 4294967295 2147483648"}));
  ExpectNothingLeft();
}

// The region is the visible part of the mode; rows in the frame buffer may
// be wider.
TEST_F(Stages, TheRegionIsTheVisibleResolutionNotTheRowStride) {
  // The third argument makes a row 832 pixels wide for 800 visible ones, so a loader that took the
  // row length for the width would report 832 here.
  FullPlatform();
  Firmware.SetResolution(800, 600, 832);
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  EXPECT_EQ(Lines("Region.SetRegion"), (std::vector<std::string>{"Region.SetRegion 0 0 800 600"}));
  ExpectNothingLeft();
}

// The revision holds the major version in its upper 16 bits and the minor in the lower, so
// 0x0001FFFF is the highest value below 2.0 and 0x00020000 the first that qualifies. Neither an
// old revision nor a failed event creation may stop the launch.
TEST(StagesOnBoards, ReadyToBootNeedsUefi2AndAnEvent) {
  struct Case {
    const char *Name;
    UINT32 Revision;
    bool CreateFails;
    bool Signalled;
  };
  const std::vector<Case> Cases = {
      {"UEFI 2.0 exactly", 0x00020000, false, true},
      {"UEFI 2.70", (2 << 16) | 70, false, true},
      {"older than UEFI 2.0", 0x0001FFFF, false, false},
      {"EFI 1.10", (1 << 16) | 10, false, false},
      {"event cannot be created", 0x00020000, true, false},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    LoaderBoard Board;
    Board.Firmware.SetRevision(Each.Revision);
    Board.Firmware.AddGroupMember(EFI_EVENT_GROUP_READY_TO_BOOT, TPL_CALLBACK, "BootManager");
    if (Each.CreateFails) {
      Board.Firmware.InjectFault("CreateEventEx", "ReadyToBoot", 1, EFI_OUT_OF_RESOURCES);
    }
    EXPECT_EQ(Board.StartLoader(), EFI_SUCCESS);
    // Creation is attempted whenever the revision allows it, even in the row where it fails. That
    // is why this line tests the revision and the next ones test Signalled.
    EXPECT_EQ(Board.Called("CreateEventEx"), Each.Revision >= 0x00020000);
    EXPECT_EQ(Board.Called("SignalEvent"), Each.Signalled);
    EXPECT_EQ(Board.Called("Notify BootManager"), Each.Signalled);
    EXPECT_EQ(Board.Payload().ReadyToBootSignals, Each.Signalled ? 1u : 0u);
    Board.ExpectNothingLeft();
  }
}

// BootManager is registered first but at the lower task priority level, and Variables second at
// the higher one. The expected order is the reverse of registration, so it can come from the
// levels alone.
TEST_F(Stages, FirmwareReadyToBootWorkRunsBeforeThePayloadAtItsOwnLevel) {
  Firmware.AddGroupMember(EFI_EVENT_GROUP_READY_TO_BOOT, TPL_CALLBACK, "BootManager");
  Firmware.AddGroupMember(EFI_EVENT_GROUP_READY_TO_BOOT, TPL_NOTIFY, "Variables");
  EXPECT_EQ(StartLoader(), EFI_SUCCESS);
  const std::vector<std::string> &Before = Payload().TraceBefore;
  const auto NotifyLines = [&] {
    std::vector<std::string> Found;
    for (const std::string &Line : Before) {
      if (Line.rfind("Notify", 0) == 0) Found.push_back(Line);
    }
    return Found;
  }();
  EXPECT_EQ(NotifyLines, (std::vector<std::string>{"Notify Variables", "Notify BootManager"}));
  EXPECT_EQ(Firmware.GroupSignals(EFI_EVENT_GROUP_READY_TO_BOOT), 1u) << "signalled once per launch";
  ExpectNothingLeft();
}

// Calls the event function directly instead of through StartLoader, so the test itself must first
// point the loader's globals at the fake tables. The expected status is written as a number, the
// error bit plus 3, to check the loader's own constant as well.
TEST(ReadyToBootEvent, BelowUefi2NothingIsCreated) {
  LoaderBoard Board;
  LoaderGlobals.SystemTable = Board.Firmware.SystemTable();
  LoaderGlobals.BootServices = Board.Firmware.BootServices();
  Board.Firmware.SetRevision(0x0001FFFF);
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(CreateReadyToBootEvent(&Event), 0x8000000000000003ull) << "EFI_UNSUPPORTED";
  EXPECT_EQ(Event, nullptr);
  EXPECT_FALSE(Board.Called("CreateEventEx"));
}

}  // namespace
}  // namespace Fake
