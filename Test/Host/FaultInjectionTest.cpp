// Every call of a launch that returns a status, firmware and platform alike,
// made to fail with every status allowed for it, one fresh launch each. The
// fault points are the calls the fake firmware saw in a clean launch, so a
// call the loader starts making is covered as soon as it is made; a call
// the loader makes again after it failed (a lookup that is not cached) is
// failed again, up to its last retry.
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <set>

#include "LoaderBoard.h"

namespace Fake {
namespace {

// A warning, so the payload's status is never mistaken for a failure's.
constexpr EFI_STATUS PAYLOAD_EXIT = EFI_WARN_STALE_DATA;

// Every platform protocol present, and a payload that hands back exit data
// and loads with LoadStatus.
class FaultBoard : public LoaderBoard {
 public:
  explicit FaultBoard(EFI_STATUS LoadStatus) {
    FullPlatform();
    PlaceLoader(BuildPath({PciNode(0, 0x1D), FvNode(LOADER_VOLUME_NAME)}),
                {{PAYLOAD_FILE_GUID, LoadStatus, PAYLOAD_EXIT, u"payload exit data"}});
  }
};

// What a launch does when calls fail.
struct Outcome {
  EFI_STATUS Status;
  bool Loads;                     // LoadImage is reached
  bool PayloadRuns;
  std::optional<Bytes> LoadPath;  // the path LoadImage receives
  UINTN ImagesLeft = 0;
  UINTN BuffersLeft = 0;
  // The rest of the clean launch's road is taken, in order, but for the
  // trace lines starting with one of Skipped, which must not appear.
  bool RoadGoesOn = false;
  std::vector<std::string> Skipped = {};
  bool PayloadSeesOptions = true;
  UINTN ReadyToBootSignals = 1;
};

// A clean launch of one world: its outcome and its record.
struct CleanLaunch {
  EFI_STATUS LoadStatus;
  Outcome Result;
  std::vector<FallibleCall> Calls;
  std::vector<std::string> Trace;
};

std::string Describe(const FallibleCall &Call) {
  return Call.Service + (Call.Detail.empty() ? "" : " " + Call.Detail) +
         (Call.Within.empty() ? "" : " within " + Call.Within);
}

UINTN FirstCallOf(const std::vector<FallibleCall> &Calls, const std::string &Service) {
  for (UINTN Index = 0; Index < Calls.size(); Index++) {
    if (Calls[Index].Service == Service) {
      return Index;
    }
  }
  return Calls.size();
}

const std::vector<std::string> PCD_ROWS = {"Pcd.Set8 832 7", "Pcd.Set8 831 4", "Pcd.Set8 833 1"};

// The outcome table of the launch sequence, for call Point of a clean
// launch failing Failures times in a row with Injected.
Outcome Expected(const CleanLaunch &Clean, UINTN Point, UINTN Failures, EFI_STATUS Injected,
                 const LoaderBoard &Board) {
  const FallibleCall &Call = Clean.Calls[Point];
  const bool ByLoader = Call.Within.empty();
  const bool BeforeLoad = Point < FirstCallOf(Clean.Calls, "LoadImage");
  const auto Is = [&Call](const char *Service, const char *Detail) {
    return Call.Service == Service && Call.Detail == Detail;
  };

  if (Is("LocateProtocol", "DevicePathFromText")) {
    return {EFI_NOT_READY, false, false, std::nullopt};
  }
  if (ByLoader && BeforeLoad && Is("HandleProtocol", "LoadedImage")) {
    return {Injected, false, false, std::nullopt};  // the loader's own loaded image is required
  }
  // Each of these leaves LoadImage a path that names no file.
  if (Call.Service == "ConvertTextToDevicePath" || Call.Within == "ConvertTextToDevicePath") {
    return {EFI_NOT_FOUND, true, false, Board.VolumePath};  // no payload path: the volume alone
  }
  if (ByLoader && Is("HandleProtocol", "DevicePath")) {
    return {EFI_NOT_FOUND, true, false, Board.PayloadNode()};  // no volume path: the payload node alone
  }
  if (ByLoader && Call.Service == "AllocatePool") {
    return {EFI_NOT_FOUND, true, false, Bytes{}};  // the join has no pool: a null path
  }
  // A payload that fails verification is loaded all the same, and unloaded.
  if (Call.Service == "LoadImage") {
    return {Injected, true, false, Board.ExpectedFullPath()};
  }
  // StartImage failing before the payload runs leaves it loaded: the status
  // is returned unchanged, and the loader cannot tell it from the payload's.
  if (ByLoader && Call.Service == "StartImage") {
    return {Injected, true, false, Board.ExpectedFullPath(), 1};
  }

  // Everything else is best effort, or the payload's own: the launch ends
  // as the clean one did, skipping only what depended on the failed call.
  Outcome Result = Clean.Result;
  Result.RoadGoesOn = true;
  if (Call.Service == "UnloadImage") {
    Result.ImagesLeft = 1;  // the firmware refused to unload it
  } else if (Call.Service == "FreePool") {
    Result.BuffersLeft = 1;  // the firmware refused to free it; the loader does not try again
  } else if (Is("LocateProtocol", "Pcd")) {
    // One PCD write fewer per failed lookup; no more than there are.
    const UINTN SkippedRows = Failures < PCD_ROWS.size() ? Failures : PCD_ROWS.size();
    Result.Skipped.assign(PCD_ROWS.begin(), PCD_ROWS.begin() + static_cast<long>(SkippedRows));
  } else if (Is("LocateProtocol", "SimplePointer")) {
    Result.Skipped = {"Pointer"};
  } else if (Is("LocateProtocol", "PrelaunchHook")) {
    Result.Skipped = {"Hook."};
  } else if (Is("LocateProtocol", "ScreenRegion")) {
    Result.Skipped = {"LocateProtocol GraphicsOutput", "Region."};
  } else if (Is("LocateProtocol", "GraphicsOutput")) {
    Result.Skipped = {"Region."};
  } else if (Is("HandleProtocol", "LoadedImage")) {
    Result.PayloadSeesOptions = false;  // the payload's loaded image: no options written (or seen)
  } else if (Call.Service == "CreateEventEx") {
    Result.Skipped = {"SignalEvent", "Notify", "CloseEvent"};
    Result.ReadyToBootSignals = 0;
  } else if (Call.Within == "StartImage" && Call.Service == "AllocatePool") {
    Result.Skipped = {"FreePool " + Call.Detail};  // no exit data to free
  }
  return Result;
}

bool StartsWithAny(const std::string &Line, const std::vector<std::string> &Prefixes) {
  for (const std::string &Prefix : Prefixes) {
    if (Line.rfind(Prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// The clean road's lines, less the skipped ones, appear in Trace in order;
// no skipped line appears at all.
void ExpectRoad(const std::vector<std::string> &Clean, const std::vector<std::string> &Trace,
                const std::vector<std::string> &Skipped) {
  for (const std::string &Line : Trace) {
    EXPECT_FALSE(StartsWithAny(Line, Skipped)) << "'" << Line << "' depends on the failed call";
  }
  auto Next = Trace.begin();
  for (const std::string &Line : Clean) {
    if (StartsWithAny(Line, Skipped)) {
      continue;
    }
    Next = std::find(Next, Trace.end(), Line);
    if (Next == Trace.end()) {
      ADD_FAILURE() << "the launch did not go on to '" << Line << "'";
      return;
    }
    ++Next;
  }
}

CleanLaunch LaunchCleanly(EFI_STATUS LoadStatus) {
  FaultBoard Board(LoadStatus);
  const EFI_STATUS Status = Board.StartLoader();
  Board.ExpectNothingLeft();
  const bool Runs = !Board.Firmware.StartedImages.empty();
  Outcome Result{Status, Board.Called("LoadImage"), Runs, Board.ExpectedFullPath()};
  Result.ReadyToBootSignals = Runs ? 1 : 0;
  return {LoadStatus, Result, Board.Firmware.FallibleCalls, Board.Firmware.Trace};
}

struct Tally {
  UINTN Points = 0;
  UINTN Launches = 0;
  std::set<std::string> Services;
  std::set<EFI_STATUS> Statuses;
};

// Fails call Point of the clean launch with Injected, then each time the
// loader makes the same call again, that one too, and checks every launch.
void FailInTurn(const CleanLaunch &Clean, UINTN Point, EFI_STATUS Injected, Tally &Counts) {
  const FallibleCall &Call = Clean.Calls[Point];
  std::vector<UINTN> Points = {Point};
  while (true) {
    SCOPED_TRACE("call " + std::to_string(Point) + " (" + Describe(Call) + ") fails " + std::to_string(Points.size()) +
                 " time(s) with " + StatusName(Injected));
    Counts.Launches++;
    FaultBoard Board(Clean.LoadStatus);
    for (UINTN Each : Points) {
      Board.Firmware.InjectFault(Each, Injected);
    }
    const EFI_STATUS Status = Board.StartLoader();
    const Outcome Want = Expected(Clean, Point, Points.size(), Injected, Board);
    const FakeFirmware &Firmware = Board.Firmware;

    ASSERT_GT(Firmware.FallibleCalls.size(), Points.back());
    for (UINTN Each : Points) {
      EXPECT_EQ(Describe(Firmware.FallibleCalls[Each]), Describe(Call)) << "the launch took another road";
    }
    EXPECT_EQ(StatusName(Status), StatusName(Want.Status));
    EXPECT_EQ(Board.Called("LoadImage"), Want.Loads);
    if (Want.LoadPath) {
      EXPECT_EQ(Hex(Firmware.LastLoadImagePath), Hex(*Want.LoadPath));
    }
    EXPECT_EQ(Firmware.StartedImages.size(), Want.PayloadRuns ? 1u : 0u);
    if (Want.PayloadRuns && !Firmware.StartedImages.empty()) {
      const ImageView &Seen = Firmware.StartedImages[0];
      EXPECT_EQ(Seen.LoadOptions, Want.PayloadSeesOptions ? Board.Options.data() : nullptr);
      EXPECT_EQ(Seen.ReadyToBootSignals, Want.ReadyToBootSignals);
    }
    if (Want.RoadGoesOn) {
      ExpectRoad(Clean.Trace, Firmware.Trace, Want.Skipped);
    }
    EXPECT_EQ(Firmware.OutstandingAllocations(), Want.BuffersLeft) << Firmware.OutstandingBytes() << " bytes allocated";
    EXPECT_EQ(Firmware.OpenEvents(), 0u);
    EXPECT_EQ(Firmware.LoadedImageCount(), Want.ImagesLeft);
    EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});

    // The same call made again by the loader, after the last failed one.
    UINTN Retry = Points.back() + 1;
    while (Retry < Firmware.FallibleCalls.size() &&
           Describe(Firmware.FallibleCalls[Retry]) != Describe(Call)) {
      Retry++;
    }
    if (Retry == Firmware.FallibleCalls.size() || !Call.Within.empty()) {
      return;
    }
    Points.push_back(Retry);
  }
}

// The full launch, and a launch whose payload fails verification (the only
// road with UnloadImage).
TEST(FaultInjection, EveryFailingCallOfALaunchHasItsOutcomeAndLeavesNothingBehind) {
  Tally Counts;
  for (EFI_STATUS LoadStatus : {EFI_SUCCESS, EFI_SECURITY_VIOLATION}) {
    SCOPED_TRACE("payload loads with " + StatusName(LoadStatus));
    const CleanLaunch Clean = LaunchCleanly(LoadStatus);
    ASSERT_FALSE(Clean.Calls.empty());
    for (UINTN Point = 0; Point < Clean.Calls.size(); Point++) {
      const FallibleCall &Call = Clean.Calls[Point];
      const std::vector<EFI_STATUS> Failures = FakeFirmware::FailureStatuses(Call.Service);
      EXPECT_FALSE(Failures.empty()) << "no failure statuses are listed for " << Call.Service;
      Counts.Points++;
      Counts.Services.insert(Call.Service);
      for (EFI_STATUS Injected : Failures) {
        Counts.Statuses.insert(Injected);
        FailInTurn(Clean, Point, Injected, Counts);
      }
    }
  }

  // Every call the loader makes that returns a status is among them.
  for (const char *Service : {"AllocatePool", "FreePool", "LocateProtocol", "HandleProtocol", "LoadImage",
                              "StartImage", "UnloadImage", "CreateEventEx", "ConvertTextToDevicePath",
                              "ConOut.SetAttribute", "ConOut.Reset", "ConOut.ClearScreen", "Pcd.Set8",
                              "Pointer.Reset", "Hook.PreLaunch", "Region.SetRegion", "Region.Apply",
                              "Region.Finish"}) {
    EXPECT_EQ(Counts.Services.count(Service), 1u) << Service << " is never failed";
  }
  RecordProperty("FaultPoints", static_cast<int>(Counts.Points));
  RecordProperty("FaultedLaunches", static_cast<int>(Counts.Launches));
  std::printf("[  faults  ] %zu fault points in %zu services, %zu launches with injected failures, %zu statuses\n",
              static_cast<size_t>(Counts.Points), Counts.Services.size(), static_cast<size_t>(Counts.Launches),
              Counts.Statuses.size());
}

}  // namespace
}  // namespace Fake
