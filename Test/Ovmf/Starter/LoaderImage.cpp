// Loading CorvaneLoader from a test volume, for the scenarios and the
// payload starter alike.
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"

// Builds the loader's device path in Volume, loads the image from it and asks the new handle for
// its loaded-image protocol. Each step runs only if the one before succeeded, so one report at the
// end covers all three failures. Run keeps the path even on failure, and EndLaunch frees it.
EFI_LOADED_IMAGE_PROTOCOL *LoadLoader(const TEST_VOLUME &Volume, const CHAR8 *Scope, LAUNCH &Run) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  Run.LoaderPath = FileInVolumePath(Volume.Path, Volume.LoaderFile);
  EFI_STATUS Status = Run.LoaderPath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->LoadImage(FALSE, Starter.ImageHandle, Run.LoaderPath, nullptr, 0, &Run.LoaderHandle);
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoaderImage = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->HandleProtocol(Run.LoaderHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&LoaderImage));
  }
  if (EFI_ERROR(Status)) {
    Fail(Scope);
    Put("CorvaneLoader could not be loaded from ");
    PutPath(Volume.Path);
    Put(": ");
    PutStatus(Status);
    EndLine();
    return nullptr;
  }
  return LoaderImage;
}
