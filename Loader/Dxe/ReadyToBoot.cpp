// Signals the ready-to-boot event group once, just before the payload starts.
#include "CorvaneLoader.h"

#include "Binding/LoaderGlobals.h"
#include "Uefi/EventGroups.h"

// Event groups came with UEFI 2.0.
constexpr UINT32 EVENT_GROUP_MINIMUM_REVISION = EFI_2_00_SYSTEM_TABLE_REVISION;
static_assert(EVENT_GROUP_MINIMUM_REVISION == 0x00020000);

// The loader's own member of the group has nothing to do: the signal is
// for the other members.
VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

EFI_STATUS CreateReadyToBootEvent(EFI_EVENT *OutEvent) {
  if (LoaderGlobals.SystemTable->Hdr.Revision < EVENT_GROUP_MINIMUM_REVISION) {
    return EFI_UNSUPPORTED;
  }
  return LoaderGlobals.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                                   &EFI_EVENT_GROUP_READY_TO_BOOT, OutEvent);
}

VOID SignalReadyToBoot() {
  EFI_BOOT_SERVICES *BootServices = LoaderGlobals.BootServices;
  EFI_EVENT Event;
  if (EFI_ERROR(CreateReadyToBootEvent(&Event))) {
    return;
  }
  BootServices->SignalEvent(Event);
  BootServices->CloseEvent(Event);
}
