// Hand-off to the platform just before the payload runs: the pre-launch
// hook, then the screen region set to the whole current graphics mode.
#include "CorvaneLoader.h"

#include "Binding/FirmwareServices.h"
#include "Platform/PlatformHooks.h"
#include "Uefi/GraphicsOutput.h"

VOID HandOffScreenRegion() {
  PRELAUNCH_HOOK_PROTOCOL *Hook = LocateInterface<PRELAUNCH_HOOK_PROTOCOL>();
  if (Hook != nullptr) {
    Hook->PreLaunch();
  }

  SCREEN_REGION_PROTOCOL *Region = LocateInterface<SCREEN_REGION_PROTOCOL>();
  if (Region == nullptr) {
    return;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics = LocateInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL>();
  if (Graphics == nullptr) {
    return;
  }
  // The mode is read now, after the payload was loaded, not at entry.
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Graphics->Mode->Info;
  Region->SetRegion(0, 0, Info->HorizontalResolution, Info->VerticalResolution);
  Region->Apply();
  Region->Finish();
}
