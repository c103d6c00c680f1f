// Looking through the firmware's loaded images: the payload the loader
// loaded, the image that holds a caller's address.
#include "Starter.h"

#include "Uefi/LoadedImage.h"

// Searches the handles that carry the loaded-image protocol and returns the first image the
// caller's Matches accepts, with Context passed through to it. Null means that no image matched or
// that the handles could not be listed. The image belongs to the firmware, so the caller must not
// free it.
EFI_LOADED_IMAGE_PROTOCOL *FindLoadedImage(LOADED_IMAGE_MATCH Matches, const VOID *Context) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count,
                                                 &Handles))) {
    return nullptr;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                reinterpret_cast<VOID **>(&Image))) &&
        Image != nullptr && Matches(*Image, Context)) {
      Found = Image;
    }
  }
  // The firmware allocated this handle array for the caller; the interface in Found lies outside
  // it and stays usable.
  BootServices->FreePool(Handles);
  return Found;
}
