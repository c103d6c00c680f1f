// Image entry point and the launch of the payload from the loader's own
// firmware volume.
#include "CorvaneLoader.h"

#include "Binding/FirmwareServices.h"
#include "DevicePath/DevicePath.h"
#include "Uefi/LoadedImage.h"

LOADER_GLOBALS LoaderGlobals;

extern "C" EFI_STATUS EFIAPI LoaderEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LoaderGlobals.BootServices = SystemTable->BootServices;
  LoaderGlobals.SystemTable = SystemTable;
  return LaunchPayload(ImageHandle);
}

namespace {

VOID FreeOwnedPool(VOID *Buffer) {
  if (Buffer != nullptr) {
    LoaderGlobals.BootServices->FreePool(Buffer);
  }
}

// The loader's load options, shared by pointer: both images then refer to
// the one buffer that the loader's starter owns. A size of 0 hands nothing.
VOID HandOverLoadOptions(EFI_HANDLE PayloadHandle, UINT32 OptionsSize, VOID *Options) {
  EFI_LOADED_IMAGE_PROTOCOL *PayloadImage;
  if (OptionsSize == 0 || EFI_ERROR(HandleInterface(PayloadHandle, &PayloadImage))) {
    return;
  }
  PayloadImage->LoadOptionsSize = OptionsSize;
  PayloadImage->LoadOptions = Options;
}

// Loads the payload at the loader's volume path joined with PayloadPath and
// runs it. FullPath receives the joined path for the caller to free.
EFI_STATUS LoadAndStartPayload(EFI_HANDLE ImageHandle, const EFI_DEVICE_PATH_PROTOCOL *PayloadPath,
                               EFI_DEVICE_PATH_PROTOCOL **FullPath) {
  EFI_BOOT_SERVICES *BootServices = LoaderGlobals.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *LoaderImage;
  EFI_STATUS Status = HandleInterface(ImageHandle, &LoaderImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT32 SavedOptionsSize = LoaderImage->LoadOptionsSize;
  VOID *const SavedOptions = LoaderImage->LoadOptions;

  EFI_DEVICE_PATH_PROTOCOL *VolumePath;
  if (EFI_ERROR(HandleInterface(LoaderImage->DeviceHandle, &VolumePath))) {
    VolumePath = nullptr;
  }
  // A null join (invalid path, no pool) goes on: LoadImage refuses it.
  *FullPath = JoinDevicePaths(VolumePath, PayloadPath);

  EFI_HANDLE PayloadHandle = nullptr;
  Status = BootServices->LoadImage(TRUE, ImageHandle, *FullPath, nullptr, 0, &PayloadHandle);
  if (EFI_ERROR(Status)) {
    // A security violation still leaves a loaded image behind.
    if (Status == EFI_SECURITY_VIOLATION && PayloadHandle != nullptr) {
      BootServices->UnloadImage(PayloadHandle);
    }
    return Status;
  }

  HandOffScreenRegion();
  HandOverLoadOptions(PayloadHandle, SavedOptionsSize, SavedOptions);
  SignalReadyToBoot();

  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = BootServices->StartImage(PayloadHandle, &ExitDataSize, &ExitData);
  // Exit data is the payload's pool buffer, handed to its starter to free.
  FreeOwnedPool(ExitData);
  return Status;
}

}  // namespace

EFI_STATUS LaunchPayload(EFI_HANDLE ImageHandle) {
  PreparePlatform();

  EFI_DEVICE_PATH_PROTOCOL *PayloadPath;
  EFI_STATUS Status = BuildPayloadFilePath(&PayloadPath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *FullPath = nullptr;
  Status = LoadAndStartPayload(ImageHandle, PayloadPath, &FullPath);
  FreeOwnedPool(PayloadPath);
  FreeOwnedPool(FullPath);
  return Status;
}

EFI_STATUS BuildPayloadFilePath(EFI_DEVICE_PATH_PROTOCOL **OutPath) {
  if (LoaderGlobals.TextToPathInterface == nullptr) {
    LoaderGlobals.TextToPathInterface = LocateInterface<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
    if (LoaderGlobals.TextToPathInterface == nullptr) {
      return EFI_NOT_READY;
    }
  }
  *OutPath = LoaderGlobals.TextToPathInterface->ConvertTextToDevicePath(PAYLOAD_FILE_PATH_TEXT);
  return EFI_SUCCESS;
}
