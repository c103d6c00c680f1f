// Every call of a launch that returns a status, firmware and platform alike,
// made to fail, one fresh launch each, and the launch judged against the
// outcome written down for that call in FaultOutcomes.h. The fault points
// are the calls the fake firmware saw in a clean launch, so a call the
// loader starts making is failed as soon as it is made, and fails this test
// until its outcome is written down.
#include <cstdio>
#include <gtest/gtest.h>
#include <set>

#include "FaultOutcomes.h"
#include "LoaderBoard.h"

namespace Fake {
namespace {

using namespace FaultOutcomes;

// A warning, so the payload's status is never mistaken for a failure's.
constexpr EFI_STATUS PAYLOAD_EXIT = 0x0000000000000005ull;

// Every platform protocol present, a ready-to-boot member waiting, and a
// payload that hands back exit data; in the refused world it fails
// verification.
class FaultBoard : public LoaderBoard {
 public:
  explicit FaultBoard(FAULT_WORLD World) {
    FullPlatform();
    const EFI_STATUS LoadStatus = World == WORLD_PAYLOAD_REFUSED ? SECURITY_VIOLATION : 0;
    PlaceLoader(BuildPath({PciNode(0, 0x1D), FvNode(LOADER_VOLUME_NAME)}),
                {{PAYLOAD_FILE_GUID, LoadStatus, PAYLOAD_EXIT, u"payload exit data"}});
  }
};

const char *WorldName(FAULT_WORLD World) {
  return World == WORLD_PAYLOAD_REFUSED ? "payload refused" : "payload runs";
}

std::string Key(const std::string &Service, const std::string &Subject, const std::string &Within) {
  return Service + (Subject.empty() ? "" : " " + Subject) + (Within.empty() ? "" : " within " + Within);
}
std::string KeyOf(const FallibleCall &Call) { return Key(Call.Service, Call.Subject, Call.Within); }
std::string KeyOf(const FAULT_CALL &Call) { return Key(Call.Service, Call.Subject, Call.Within); }

struct StageName {
  UINT32 Stage;
  const char *Name;
};
constexpr StageName STAGE_NAMES[] = {
    {STAGE_CONSOLE_ATTRIBUTE, "console attribute"}, {STAGE_CONSOLE_RESET, "console reset"},
    {STAGE_CONSOLE_CLEAR, "console clear"},         {STAGE_PCD_832, "PCD 832"},
    {STAGE_PCD_831, "PCD 831"},                     {STAGE_PCD_833, "PCD 833"},
    {STAGE_POINTER_RESET, "pointer reset"},         {STAGE_LOAD_IMAGE, "LoadImage"},
    {STAGE_UNLOAD_IMAGE, "UnloadImage"},            {STAGE_HOOK, "hook"},
    {STAGE_REGION, "screen region"},                {STAGE_OPTIONS, "options"},
    {STAGE_EVENT_CREATE, "CreateEventEx"},          {STAGE_SIGNAL, "SignalEvent"},
    {STAGE_NOTIFY, "ready-to-boot notify"},         {STAGE_CLOSE, "CloseEvent"},
    {STAGE_START_IMAGE, "StartImage"},              {STAGE_PAYLOAD_RUNS, "payload runs"},
    {STAGE_FREE_PAYLOAD_PATH, "payload path freed"}, {STAGE_FREE_FULL_PATH, "full path freed"},
    {STAGE_FREE_EXIT_DATA, "exit data freed"},
};

std::string StageNames(UINT32 Stages) {
  std::string Text;
  for (const StageName &Each : STAGE_NAMES) {
    if (Stages & Each.Stage) {
      Text += std::string(Text.empty() ? "" : ", ") + Each.Name;
    }
  }
  return Text;
}

// The stages a launch took, read from the model's record of it.
UINT32 StagesSeen(const FaultBoard &Board) {
  const FakeFirmware &Firmware = Board.Firmware;
  const auto Made = [&Firmware](const char *Service, const char *Subject) {
    for (const FallibleCall &Call : Firmware.FallibleCalls) {
      if (Call.Service == Service && Call.Subject == Subject && Call.Within.empty()) {
        return true;
      }
    }
    return false;
  };
  struct Witness {
    UINT32 Stage;
    const char *Service;
    const char *Subject;
  };
  const Witness Calls[] = {
      {STAGE_CONSOLE_ATTRIBUTE, "ConOut.SetAttribute", ""},
      {STAGE_CONSOLE_RESET, "ConOut.Reset", ""},
      {STAGE_CONSOLE_CLEAR, "ConOut.ClearScreen", ""},
      {STAGE_PCD_832, "Pcd.Set8", "832"},
      {STAGE_PCD_831, "Pcd.Set8", "831"},
      {STAGE_PCD_833, "Pcd.Set8", "833"},
      {STAGE_POINTER_RESET, "Pointer.Reset", ""},
      {STAGE_LOAD_IMAGE, "LoadImage", ""},
      {STAGE_UNLOAD_IMAGE, "UnloadImage", ""},
      {STAGE_HOOK, "Hook.PreLaunch", ""},
      {STAGE_EVENT_CREATE, "CreateEventEx", "ReadyToBoot"},
      {STAGE_SIGNAL, "SignalEvent", ""},
      {STAGE_CLOSE, "CloseEvent", ""},
      {STAGE_START_IMAGE, "StartImage", ""},
      {STAGE_FREE_PAYLOAD_PATH, "FreePool", "ConvertTextToDevicePath"},
      {STAGE_FREE_FULL_PATH, "FreePool", "AllocatePool"},
      {STAGE_FREE_EXIT_DATA, "FreePool", "StartImage"},
  };
  UINT32 Seen = 0;
  for (const Witness &Each : Calls) {
    Seen |= Made(Each.Service, Each.Subject) ? Each.Stage : 0;
  }
  // The region's three entries go together.
  const UINTN RegionCalls = (Made("Region.SetRegion", "") ? 1 : 0) + (Made("Region.Apply", "") ? 1 : 0) +
                            (Made("Region.Finish", "") ? 1 : 0);
  EXPECT_TRUE(RegionCalls == 0 || RegionCalls == 3) << "only " << RegionCalls << " of the region's entries called";
  Seen |= RegionCalls == 3 ? STAGE_REGION : 0;
  // The firmware's ready-to-boot work is done before the payload is started.
  const auto &Trace = Firmware.Trace;
  const auto Notified = std::find(Trace.begin(), Trace.end(), "Notify BootManager");
  Seen |= Notified < std::find(Trace.begin(), Trace.end(), "StartImage") ? STAGE_NOTIFY : 0;
  if (!Firmware.StartedImages.empty()) {
    Seen |= STAGE_PAYLOAD_RUNS;
    const ImageView &Payload = Firmware.StartedImages.front();
    const bool SeesOptions = Payload.LoadOptions == Board.Options.data() &&
                             Payload.LoadOptionsSize == Board.Options.size() * sizeof(CHAR16);
    Seen |= SeesOptions ? STAGE_OPTIONS : 0;
  }
  return Seen;
}

void ExpectLoadPath(const FaultBoard &Board, LOAD_PATH Path) {
  const bool Loaded = Board.Called("LoadImage");
  EXPECT_EQ(Loaded, Path != LOAD_PATH_NOT_LOADED);
  if (!Loaded) {
    return;
  }
  const Bytes Expected = Path == LOAD_PATH_FULL          ? Board.ExpectedFullPath()
                         : Path == LOAD_PATH_VOLUME_ONLY ? Board.VolumePath
                         : Path == LOAD_PATH_FILE_ONLY   ? Board.PayloadNode()
                                                         : Bytes{};
  EXPECT_EQ(Hex(Board.Firmware.LastLoadImagePath), Hex(Expected));
}

// Runs a launch of Want's world with call Point failing with Want's
// injected status (none when Point is past the end), and judges it against
// Want. Returns the launch's record of fallible calls.
std::vector<FallibleCall> JudgeLaunch(const FAULT_OUTCOME &Want, UINTN Point) {
  FaultBoard Board(Want.World);
  Board.Firmware.InjectFault(Point, Want.Injected);
  const EFI_STATUS Status = Board.StartLoader();
  const FakeFirmware &Firmware = Board.Firmware;
  if (Want.LaunchStatus == LOAD_IMAGE_STATUS) {
    EXPECT_TRUE(EFI_ERROR(Firmware.LastLoadImageStatus)) << "LoadImage loaded a path that names no payload";
    EXPECT_EQ(StatusName(Status), StatusName(Firmware.LastLoadImageStatus)) << "not LoadImage's error";
  } else {
    EXPECT_EQ(StatusName(Status), StatusName(Want.LaunchStatus == PAYLOAD_STATUS ? PAYLOAD_EXIT : Want.LaunchStatus));
  }
  ExpectLoadPath(Board, Want.LoadPath);
  EXPECT_EQ(StageNames(StagesSeen(Board)), StageNames(Want.Stages));
  EXPECT_EQ(Firmware.LoadedImageCount(), Want.ImagesLeft);
  EXPECT_EQ(Firmware.OutstandingAllocations(), Want.BuffersLeft) << Firmware.OutstandingBytes() << " bytes allocated";
  EXPECT_EQ(Firmware.OpenEvents(), Want.EventsLeft);
  EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});
  return Firmware.FallibleCalls;
}

constexpr UINTN NO_FAULT = ~UINTN{0};

TEST(FaultInjection, EveryFallibleCallOfALaunchFailsWithTheOutcomeWrittenDownForIt) {
  std::set<const FAULT_OUTCOME *> Used;
  std::vector<FallibleCall> RunsRecord;
  UINTN Points = 0;
  UINTN Launches = 0;
  for (FAULT_WORLD World : {WORLD_PAYLOAD_RUNS, WORLD_PAYLOAD_REFUSED}) {
    SCOPED_TRACE(WorldName(World));
    const bool Refused = World == WORLD_PAYLOAD_REFUSED;
    // The clean launch is judged by the same rules.
    const FAULT_OUTCOME CleanOutcome = {World, {}, 0, Refused ? SECURITY_VIOLATION : PAYLOAD_STATUS, LOAD_PATH_FULL,
                                        Refused ? PAYLOAD_REFUSED : PAYLOAD_RUNS, 0, 0, 0};
    const std::vector<FallibleCall> Clean = JudgeLaunch(CleanOutcome, NO_FAULT);
    std::set<std::string> Keys;
    for (const FallibleCall &Call : Clean) {
      EXPECT_TRUE(Keys.insert(KeyOf(Call)).second) << KeyOf(Call) << " is made twice: its rows cannot tell which";
    }

    UINTN First = 0;
    if (Refused) {
      // Up to LoadImage, and a LoadImage that fails, the road is the other
      // world's, already judged.
      bool Loaded = false;
      while (First < Clean.size() && !Loaded) {
        ASSERT_LT(First, RunsRecord.size());
        EXPECT_EQ(KeyOf(Clean[First]), KeyOf(RunsRecord[First]));
        Loaded = Clean[First++].Service == "LoadImage";
      }
    } else {
      RunsRecord = Clean;
    }

    for (UINTN Point = First; Point < Clean.size(); Point++) {
      const std::string Call = KeyOf(Clean[Point]);
      const std::vector<EFI_STATUS> Allowed = FakeFirmware::FailureStatuses(Clean[Point].Service);
      EXPECT_FALSE(Allowed.empty()) << "no failure statuses are listed for " << Clean[Point].Service;
      Points++;
      for (const FAULT_OUTCOME &Row : FAULT_OUTCOMES) {
        if (Row.World != World || KeyOf(Row.Call) != Call) {
          continue;
        }
        SCOPED_TRACE("call " + std::to_string(Point) + " (" + Call + ") fails with " + StatusName(Row.Injected));
        EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), Row.Injected), Allowed.end())
            << "a status the call cannot return";
        Used.insert(&Row);
        Launches++;
        const std::vector<FallibleCall> Faulted = JudgeLaunch(Row, Point);
        ASSERT_GT(Faulted.size(), Point);
        EXPECT_EQ(KeyOf(Faulted[Point]), Call) << "the launch took another road up to the fault";
      }
      const FAULT_CALL Named = {Clean[Point].Service.c_str(), Clean[Point].Subject.c_str(), Clean[Point].Within.c_str()};
      for (EFI_STATUS Status : Allowed) {
        EXPECT_NE(FindFaultOutcome(World, Named, Status), nullptr)
            << "no outcome is written down for " << Call << " failing with " << StatusName(Status);
      }
    }
  }
  for (const FAULT_OUTCOME &Row : FAULT_OUTCOMES) {
    EXPECT_EQ(Used.count(&Row), 1u) << "the row for " << KeyOf(Row.Call) << " failing with "
                                    << StatusName(Row.Injected) << " matches no call of a clean launch in "
                                    << WorldName(Row.World);
  }
  std::printf("[  faults  ] %zu fault points, %zu launches with an injected failure, judged by %zu outcome rows\n",
              static_cast<size_t>(Points), static_cast<size_t>(Launches), std::size(FAULT_OUTCOMES));
}

// What a failing service leaves in its output, the injected failures
// included: poison where the UEFI specification leaves the output undefined,
// so a caller that uses it anyway is caught; a handle with a security
// violation and a null one with an access denial, as the UEFI specification has it.
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

TEST(FaultInjection, AFailedCallLeavesPoisonInItsOutput) {
  struct Case {
    const char *Service;
    EFI_STATUS Injected;
    UINTN Left;  // what the output holds afterwards
  };
  const Case Cases[] = {
      {"LocateProtocol", NOT_FOUND, POISON},
      {"LocateProtocol", INVALID_PARAMETER, POISON},
      {"HandleProtocol", UNSUPPORTED, POISON},
      {"AllocatePool", OUT_OF_RESOURCES, POISON},
      {"CreateEventEx", OUT_OF_RESOURCES, POISON},
      {"CreateEventEx", INVALID_PARAMETER, POISON},
      {"LoadImage", LOAD_ERROR, POISON},
      {"LoadImage", NOT_FOUND, POISON},
      {"LoadImage", ACCESS_DENIED, 0},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(std::string(Each.Service) + " failing with " + StatusName(Each.Injected));
    LoaderBoard Board;
    FakeFirmware &Firmware = Board.Firmware;
    EFI_BOOT_SERVICES *Boot = Firmware.BootServices();
    Firmware.InjectFault(0, Each.Injected);
    VOID *Output = nullptr;
    const EFI_GUID Group = {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
    const std::string Service = Each.Service;
    EFI_STATUS Status = 0;
    if (Service == "LocateProtocol") {
      Status = Boot->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &Output);
    } else if (Service == "HandleProtocol") {
      Status = Boot->HandleProtocol(Board.Loader, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Output);
    } else if (Service == "AllocatePool") {
      Status = Boot->AllocatePool(EfiBootServicesData, 16, &Output);
    } else if (Service == "CreateEventEx") {
      Status = Boot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &Group, &Output);
    } else {
      Status = Boot->LoadImage(TRUE, Board.Loader, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(Board.ExpectedFullPath())),
                               nullptr, 0, &Output);
    }
    ASSERT_EQ(Firmware.FallibleCalls.size(), 1u);
    EXPECT_EQ(Firmware.FallibleCalls[0].Service, Service);
    EXPECT_EQ(StatusName(Status), StatusName(Each.Injected));
    EXPECT_EQ(reinterpret_cast<UINTN>(Output), Each.Left);
    Board.ExpectNothingLeft();
  }

  // A payload that fails verification is loaded all the same.
  LoaderBoard Board;
  Board.PlaceLoader(Board.VolumePath, {{PAYLOAD_FILE_GUID, SECURITY_VIOLATION, 0, {}}});
  EFI_HANDLE Payload = nullptr;
  const Bytes Path = Board.ExpectedFullPath();
  EXPECT_EQ(Board.Firmware.BootServices()->LoadImage(TRUE, Board.Loader, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(Path)),
                                                     nullptr, 0, &Payload),
            SECURITY_VIOLATION);
  ASSERT_NE(Board.Firmware.LoadedImageOf(Payload), nullptr);
  EXPECT_EQ(Board.Firmware.BootServices()->UnloadImage(Payload), 0u);
  Board.ExpectNothingLeft();
}

}  // namespace
}  // namespace Fake
