// A graphics mode whose rows are wider than its picture: for one launch the
// graphics output the loader finds shows a current mode with more pixels
// per scan line than its horizontal resolution. The screen region the
// loader hands on must be the visible width, not the stride.
//
// A graphics output of the starter's own cannot be the one the loader
// finds: LocateProtocol gives the earliest installed interface, and OVMF's
// is installed long before the starter runs. Nor can OVMF's be uninstalled
// or reinstalled for the launch, since its graphics console holds it open
// and would be disconnected with it. So the starter puts a stand-in mode
// record in the Mode field of OVMF's interface for the launch and puts the
// firmware's back afterwards. The stand-in keeps the firmware's frame
// buffer and fits inside it, should the firmware read it meanwhile.
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Uefi/GraphicsOutput.h"

namespace {

// Written out here: the graphics output protocol of UEFI.
constexpr EFI_GUID GRAPHICS_OUTPUT_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

// Width, height and stride differ from each other and from OVMF's current
// mode, so a region built from any other field shows.
constexpr UINT32 STAND_IN_WIDTH = 1000;
constexpr UINT32 STAND_IN_HEIGHT = 700;
constexpr UINT32 STAND_IN_STRIDE = 1024;

constexpr SCENARIO WIDE_STRIDE = {"wide-stride",
                                  "the current graphics mode has 1024 pixels per scan line and is 1000 wide",
                                  FALSE, FALSE, TRUE, EFI_SUCCESS, FALSE, FALSE};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION StandInInfo;
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE StandInMode;

// The stand-in mode, or FALSE (reported) when the firmware's frame buffer
// cannot hold it.
BOOLEAN BuildStandInMode(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &Firmware) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info = *Firmware.Info;
  if (Info.HorizontalResolution == STAND_IN_WIDTH || Info.VerticalResolution < STAND_IN_HEIGHT ||
      Info.PixelsPerScanLine < STAND_IN_STRIDE) {
    Fail(WIDE_STRIDE.Name);
    Put("OVMF's current mode is ");
    PutDecimal(Info.HorizontalResolution);
    Put("x");
    PutDecimal(Info.VerticalResolution);
    Put(" with ");
    PutDecimal(Info.PixelsPerScanLine);
    Put(" pixels per scan line: too small for the stand-in mode, or as wide");
    EndLine();
    return FALSE;
  }
  StandInInfo = Info;
  StandInInfo.HorizontalResolution = STAND_IN_WIDTH;
  StandInInfo.VerticalResolution = STAND_IN_HEIGHT;
  StandInInfo.PixelsPerScanLine = STAND_IN_STRIDE;
  StandInMode = Firmware;
  StandInMode.Info = &StandInInfo;
  StandInMode.SizeOfInfo = sizeof(StandInInfo);
  return TRUE;
}

}  // namespace

VOID RunWideStride(const WORLD &World) {
  const UINTN FailuresBefore = BeginScenario(WIDE_STRIDE);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics = nullptr;
  if (EFI_ERROR(Starter.BootServices->LocateProtocol(&GRAPHICS_OUTPUT_GUID, nullptr,
                                                     reinterpret_cast<VOID **>(&Graphics)))) {
    Fail(WIDE_STRIDE.Name);
    Put("OVMF has no graphics output here");
    EndLine();
  } else if (BuildStandInMode(*Graphics->Mode)) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *const FirmwareMode = Graphics->Mode;
    Graphics->Mode = &StandInMode;
    WORLD Wide = World;
    Wide.Width = STAND_IN_WIDTH;
    Wide.Height = STAND_IN_HEIGHT;
    LAUNCH Run;
    ZeroBytes(&Run, sizeof(Run));
    const BOOLEAN Launched = Launch(WIDE_STRIDE, *World.Launch, Run);
    const BOOLEAN Untouched = Graphics->Mode == &StandInMode;
    Graphics->Mode = FirmwareMode;
    if (!Untouched) {
      Fail(WIDE_STRIDE.Name);
      Put("the graphics output's Mode field was changed during the launch; the firmware's is put back");
      EndLine();
    }
    if (Launched) {
      CheckLaunch(WIDE_STRIDE, Run, Wide, *World.Launch, WIDE_STRIDE.PayloadStatus);
    }
    EndLaunch(Run);
  }
  EndScenario(WIDE_STRIDE, FailuresBefore);
}
