/*
 * Finds one instance of a protocol by GUID, turning lookup errors into null.
 */
#include "Binding/FirmwareServices.h"

VOID *LocateFirstInterface(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(LoaderGlobals.BootServices->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}
