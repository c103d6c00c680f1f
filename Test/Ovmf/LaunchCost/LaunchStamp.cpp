// CorvaneLaunchStamp: a DXE driver of the launch-cost flash image. It
// installs the launch stamp record (LaunchStamp.h) on a handle of its own,
// puts itself in front of the boot services' LoadImage to stamp the boot
// manager's load of a boot option, and joins the ready-to-boot group (its
// notify runs at TPL_CALLBACK with the group's other members, in the order
// of their creation).
#include "LaunchStamp.h"

#include "Uefi/EventGroups.h"
#include "Uefi/SystemTable.h"

namespace {

LAUNCH_STAMP_PROTOCOL Record;
EFI_IMAGE_LOAD FirmwareLoadImage;

// The counter is read first, so that the stamp holds none of this code.
EFI_STATUS EFIAPI StampLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                 EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                 EFI_HANDLE *ImageHandle) {
  const UINT64 Now = ReadLaunchCounter();
  if (BootPolicy && Record.Loaded == 0) {
    Record.Loaded = Now;
  }
  return FirmwareLoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}

VOID EFIAPI StampReadyToBoot(EFI_EVENT, VOID *) {
  const UINT64 Now = ReadLaunchCounter();
  if (Record.Loaded == 0) {
    Record.ReadyBefore = Now;
    return;
  }
  if (Record.ReadyAfter == 0) {
    Record.ReadyAfter = Now;
  }
  Record.SignalsAfter++;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LaunchStampEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StampReadyToBoot, nullptr,
                                                  &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = BootServices->InstallProtocolInterface(&Handle, &LAUNCH_STAMP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Record);
  if (EFI_ERROR(Status)) {
    BootServices->CloseEvent(Event);
    return Status;
  }
  // The table's checksum covers the entry; it is computed with the field 0.
  FirmwareLoadImage = BootServices->LoadImage;
  BootServices->LoadImage = StampLoadImage;
  BootServices->Hdr.CRC32 = 0;
  BootServices->CalculateCrc32(BootServices, BootServices->Hdr.HeaderSize, &BootServices->Hdr.CRC32);
  return EFI_SUCCESS;
}
