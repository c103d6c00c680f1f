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

// Runs a launch of World with call Point failing with Injected (none when
// Point is past the end), and judges it against the outcome it should have.
std::vector<FallibleCall> JudgeLaunch(FAULT_WORLD World, UINTN Point, EFI_STATUS Injected, UINT64 LaunchStatus,
                                      LOAD_PATH Path, UINT32 Stages, UINTN ImagesLeft, UINTN BuffersLeft,
                                      UINTN EventsLeft) {
  FaultBoard Board(World);
  Board.Firmware.InjectFault(Point, Injected);
  const EFI_STATUS Status = Board.StartLoader();
  const FakeFirmware &Firmware = Board.Firmware;
  EXPECT_EQ(StatusName(Status), StatusName(LaunchStatus == PAYLOAD_STATUS ? PAYLOAD_EXIT : LaunchStatus));
  ExpectLoadPath(Board, Path);
  EXPECT_EQ(StageNames(StagesSeen(Board)), StageNames(Stages));
  EXPECT_EQ(Firmware.LoadedImageCount(), ImagesLeft);
  EXPECT_EQ(Firmware.OutstandingAllocations(), BuffersLeft) << Firmware.OutstandingBytes() << " bytes allocated";
  EXPECT_EQ(Firmware.OpenEvents(), EventsLeft);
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
    const std::vector<FallibleCall> Clean =
        Refused ? JudgeLaunch(World, NO_FAULT, 0, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_REFUSED, 0, 0, 0)
                : JudgeLaunch(World, NO_FAULT, 0, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0);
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
      std::set<EFI_STATUS> Judged;
      Points++;
      for (const FAULT_OUTCOME &Row : FAULT_OUTCOMES) {
        if (Row.World != World || KeyOf(Row.Call) != Call) {
          continue;
        }
        SCOPED_TRACE("call " + std::to_string(Point) + " (" + Call + ") fails with " + StatusName(Row.Injected));
        EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), Row.Injected), Allowed.end())
            << "a status the call cannot return";
        Used.insert(&Row);
        Judged.insert(Row.Injected);
        Launches++;
        const std::vector<FallibleCall> Faulted = JudgeLaunch(World, Point, Row.Injected, Row.LaunchStatus, Row.LoadPath,
                                                              Row.Stages, Row.ImagesLeft, Row.BuffersLeft, Row.EventsLeft);
        ASSERT_GT(Faulted.size(), Point);
        EXPECT_EQ(KeyOf(Faulted[Point]), Call) << "the launch took another road up to the fault";
      }
      for (EFI_STATUS Status : Allowed) {
        EXPECT_EQ(Judged.count(Status), 1u) << "no outcome is written down for " << Call << " failing with "
                                            << StatusName(Status);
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

}  // namespace
}  // namespace Fake
