// The refused payload: the starter stands between the DXE core and its
// image verification (the security architectural protocol 2) and refuses
// the payload's file in the launch volume with EFI_SECURITY_VIOLATION. The
// core then still loads the image and hands back its handle with the
// error, so a loader that returned at once would leave the image loaded
// for the rest of the boot. Every other image goes to the firmware's own
// FileAuthentication unchanged.
//
// The core calls through the record it found when the protocol was
// installed, so the starter swaps the function in that record and always
// puts the firmware's back before the scenario ends.
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Pi/Security2.h"
#include "Uefi/LoadedImage.h"

namespace {

EFI_SECURITY2_ARCH_PROTOCOL *Security2;               // the firmware's record, null when not swapped
EFI_SECURITY2_FILE_AUTHENTICATION FirmwareAuthentication;
EFI_DEVICE_PATH_PROTOCOL *RefusedPath;                // pool: the payload's file in the launch volume
UINTN RefusedPathSize;
UINTN Refusals;                                       // loads of RefusedPath refused so far
UINTN LoadedImagesBefore;                             // before the loader's launch
BOOLEAN Armed;                                        // the loader's launch is under way

EFI_STATUS EFIAPI RefusePayload(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (DevicePath != nullptr && PathSize(DevicePath) == RefusedPathSize &&
      BytesEqual(DevicePath, RefusedPath, RefusedPathSize)) {
    Refusals++;
    return EFI_SECURITY_VIOLATION;
  }
  return FirmwareAuthentication(This, DevicePath, FileBuffer, FileSize, BootPolicy);
}

BOOLEAN CountLoadedImages(const SCENARIO &Scenario, UINTN *Count) {
  return CountHandles(Scenario.Name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, Count);
}

// The starter's own load of the payload while the refusal is in place:
// the firmware must reach the starter's FileAuthentication, answer
// EFI_SECURITY_VIOLATION and leave one more loaded image, which
// UnloadImage takes away again. Without that, the loader's launch could
// not show anything.
BOOLEAN ShowRefusedImageStays(const SCENARIO &Scenario) {
  UINTN Before = 0;
  UINTN Loaded = 0;
  UINTN After = 0;
  if (!CountLoadedImages(Scenario, &Before)) {
    return FALSE;
  }
  EFI_HANDLE Payload = nullptr;
  const EFI_STATUS Status =
      Starter.BootServices->LoadImage(TRUE, Starter.ImageHandle, RefusedPath, nullptr, 0, &Payload);
  const BOOLEAN Counted = CountLoadedImages(Scenario, &Loaded);
  // UEFI leaves an image handle only on success or EFI_SECURITY_VIOLATION;
  // on any other error the handle's value is undefined.
  if (Payload != nullptr && (Status == EFI_SUCCESS || Status == EFI_SECURITY_VIOLATION)) {
    Starter.BootServices->UnloadImage(Payload);
  }
  if (!Counted || !CountLoadedImages(Scenario, &After)) {
    return FALSE;
  }
  Put("FACT with the refusal in place, LoadImage of ");
  PutPath(RefusedPath);
  Put(" gives ");
  PutStatus(Status);
  Put(Payload != nullptr ? " and an image handle" : " and no image handle");
  Put("; images with a loaded-image protocol: ");
  PutDecimal(Before);
  Put(" before, ");
  PutDecimal(Loaded);
  Put(" after the load, ");
  PutDecimal(After);
  Put(" after UnloadImage");
  EndLine();
  const CHAR8 *Fault = nullptr;
  if (Refusals != 1) {
    Fault = "the firmware's LoadImage never reached the starter's FileAuthentication";
  } else if (Status != EFI_SECURITY_VIOLATION) {
    Fault = "the firmware's LoadImage did not hand back FileAuthentication's EFI_SECURITY_VIOLATION";
  } else if (Payload == nullptr || Loaded != Before + 1) {
    Fault = "this firmware leaves no image behind a refused load, so a leftover image cannot be shown here";
  } else if (After != Before) {
    Fault = "UnloadImage did not take the refused image away";
  }
  if (Fault != nullptr) {
    Fail(Scenario.Name);
    Put(Fault);
    EndLine();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOLEAN BeginRefusal(const SCENARIO &Scenario, const TEST_VOLUME &Volume) {
  Refusals = 0;
  EFI_SECURITY2_ARCH_PROTOCOL *Found = nullptr;
  if (EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr,
                                                     reinterpret_cast<VOID **>(&Found))) ||
      Found == nullptr || Found->FileAuthentication == nullptr) {
    Fail(Scenario.Name);
    Put("this firmware has no security architectural protocol 2 (94AB2F58-1438-4EF1-9152-18941A3A0E68) to "
        "refuse the payload through, so the refused payload cannot be tested on it");
    EndLine();
    return FALSE;
  }
  RefusedPath = FileInVolumePath(Volume.Path, TEST_PAYLOAD_FILE_GUID);
  if (RefusedPath == nullptr) {
    Fail(Scenario.Name);
    Put("no pool for the payload's device path");
    EndLine();
    return FALSE;
  }
  RefusedPathSize = PathSize(RefusedPath);
  Security2 = Found;
  FirmwareAuthentication = Found->FileAuthentication;
  Found->FileAuthentication = RefusePayload;
  if (!ShowRefusedImageStays(Scenario) || !CountLoadedImages(Scenario, &LoadedImagesBefore)) {
    return FALSE;
  }
  Refusals = 0;
  Armed = TRUE;
  return TRUE;
}

VOID EndRefusal(const SCENARIO &Scenario) {
  if (Security2 != nullptr) {
    if (Security2->FileAuthentication != RefusePayload) {
      Fail(Scenario.Name);
      Put("FileAuthentication was replaced by someone else during the scenario; the firmware's is put back");
      EndLine();
    }
    Security2->FileAuthentication = FirmwareAuthentication;
    Security2 = nullptr;
    Put("FACT the firmware's FileAuthentication is back in place");
    EndLine();
  }
  if (RefusedPath != nullptr) {
    Starter.BootServices->FreePool(RefusedPath);
    RefusedPath = nullptr;
  }
  if (!Armed) {
    return;
  }
  Armed = FALSE;
  if (Refusals != 1) {
    Fail(Scenario.Name);
    Put("the loader's load of the payload was refused ");
    PutDecimal(Refusals);
    Put(" times; expected once, when it loads the payload's file from its own volume");
    EndLine();
  }
  UINTN After = 0;
  if (!CountLoadedImages(Scenario, &After)) {
    return;
  }
  Put("FACT images with a loaded-image protocol: ");
  PutDecimal(LoadedImagesBefore);
  Put(" before the loader's launch, ");
  PutDecimal(After);
  Put(" after it");
  EndLine();
  if (After != LoadedImagesBefore) {
    Fail(Scenario.Name);
    Put(After > LoadedImagesBefore ? "the loader left the refused payload's image loaded"
                                   : "an image loaded before the launch is gone after it");
    EndLine();
  }
}
