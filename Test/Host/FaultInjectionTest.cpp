// Every fallible firmware call of a full launch, made to fail with every
// status the UEFI specification allows for it, one fresh launch each. The
// fault points are the calls the fake firmware saw in a clean launch, so a
// call the loader starts making is covered as soon as it is made.
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <set>

#include "LoaderBoard.h"

namespace Fake {
namespace {

// A warning, so the payload's status is never mistaken for a failure's.
constexpr EFI_STATUS PAYLOAD_EXIT = EFI_WARN_STALE_DATA;

// Every platform protocol present, and a payload that hands back exit data.
class FaultBoard : public LoaderBoard {
 public:
  FaultBoard() {
    FullPlatform();
    PlaceLoader(BuildPath({PciNode(0, 0x1D), FvNode(LOADER_VOLUME_NAME)}),
                {{PAYLOAD_FILE_GUID, EFI_SUCCESS, PAYLOAD_EXIT, u"payload exit data"}});
  }
};

// What a launch does when one call fails.
struct Outcome {
  EFI_STATUS Status;
  bool Loads;                     // LoadImage is reached
  bool PayloadRuns;
  std::optional<Bytes> LoadPath;  // the path LoadImage receives
  UINTN ImagesLeft = 0;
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

// The outcome table of the launch sequence, for call Point of a clean
// launch failing with Injected.
Outcome Expected(const std::vector<FallibleCall> &Clean, UINTN Point, EFI_STATUS Injected, const LoaderBoard &Board) {
  const FallibleCall &Call = Clean[Point];
  const bool ByLoader = Call.Within.empty();
  const bool BeforeLoad = Point < FirstCallOf(Clean, "LoadImage");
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
  if (Call.Service == "LoadImage") {
    return {Injected, true, false, Board.ExpectedFullPath()};
  }
  // StartImage failing before the payload runs leaves it loaded: the status
  // is returned unchanged, and the loader cannot tell it from the payload's.
  if (ByLoader && Call.Service == "StartImage") {
    return {Injected, true, false, Board.ExpectedFullPath(), 1};
  }
  // Best-effort steps, and the payload's own calls: the payload still runs.
  return {PAYLOAD_EXIT, true, true, Board.ExpectedFullPath()};
}

TEST(FaultInjection, EveryFirmwareFailureOfALaunchHasItsOutcomeAndLeavesNothingBehind) {
  std::vector<FallibleCall> Clean;
  {
    FaultBoard Board;
    ASSERT_EQ(StatusName(Board.StartLoader()), StatusName(PAYLOAD_EXIT));
    Board.ExpectNothingLeft();
    Clean = Board.Firmware.FallibleCalls;
  }
  ASSERT_FALSE(Clean.empty());

  UINTN Launches = 0;
  std::set<std::string> Services;
  std::set<EFI_STATUS> Statuses;
  for (UINTN Point = 0; Point < Clean.size(); Point++) {
    const FallibleCall &Call = Clean[Point];
    const std::vector<EFI_STATUS> Failures = FakeFirmware::FailureStatuses(Call.Service);
    EXPECT_FALSE(Failures.empty()) << "no failure statuses are listed for " << Call.Service;
    Services.insert(Call.Service);
    for (EFI_STATUS Injected : Failures) {
      SCOPED_TRACE("call " + std::to_string(Point) + " (" + Describe(Call) + ") fails with " + StatusName(Injected));
      Statuses.insert(Injected);
      Launches++;

      FaultBoard Board;
      Board.Firmware.InjectFault(Point, Injected);
      const EFI_STATUS Status = Board.StartLoader();
      const Outcome Want = Expected(Clean, Point, Injected, Board);
      const FakeFirmware &Firmware = Board.Firmware;

      ASSERT_GT(Firmware.FallibleCalls.size(), Point);
      EXPECT_EQ(Describe(Firmware.FallibleCalls[Point]), Describe(Call)) << "the launch took another road";
      EXPECT_EQ(StatusName(Status), StatusName(Want.Status));
      EXPECT_EQ(Board.Called("LoadImage"), Want.Loads);
      if (Want.LoadPath) {
        EXPECT_EQ(Hex(Firmware.LastLoadImagePath), Hex(*Want.LoadPath));
      }
      EXPECT_EQ(Firmware.StartedImages.size(), Want.PayloadRuns ? 1u : 0u);
      EXPECT_EQ(Firmware.OutstandingAllocations(), 0u) << Firmware.OutstandingBytes() << " bytes still allocated";
      EXPECT_EQ(Firmware.OpenEvents(), 0u);
      EXPECT_EQ(Firmware.LoadedImageCount(), Want.ImagesLeft);
      EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});
    }
  }

  RecordProperty("FaultPoints", static_cast<int>(Clean.size()));
  RecordProperty("FaultedLaunches", static_cast<int>(Launches));
  std::printf("[  faults  ] %zu fault points in %zu services, %zu launches with an injected failure, %zu statuses\n",
              static_cast<size_t>(Clean.size()), Services.size(), static_cast<size_t>(Launches), Statuses.size());
}

}  // namespace
}  // namespace Fake
