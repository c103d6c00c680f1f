// The launch sequence and the stages it calls at fixed points.
#pragma once

#include "Platform/Pcd.h"
#include "Uefi/DevicePath.h"
#include "Uefi/Status.h"
#include "Uefi/SystemTable.h"

// The payload's name within the loader's own firmware volume.
inline constexpr CHAR16 PAYLOAD_FILE_PATH_TEXT[] = u"FvFile(FBB3F083-5787-45af-BADC-664854100F20)";
static_assert(sizeof(PAYLOAD_FILE_PATH_TEXT) == (44 + 1) * sizeof(CHAR16));

inline constexpr EFI_GUID PAYLOAD_FILE_GUID = {
    0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};

extern "C" EFI_STATUS EFIAPI LoaderEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS LaunchPayload(EFI_HANDLE ImageHandle);

// Writes the payload's file path, converted by the firmware, to OutPath; the
// caller frees it with FreePool. A null path is written when the conversion
// fails. EFI_NOT_READY when the firmware has no text converter.
EFI_STATUS BuildPayloadFilePath(EFI_DEVICE_PATH_PROTOCOL **OutPath);

// Best-effort stages: none reports anything or can stop the launch.
VOID PreparePlatform();
VOID HandOffScreenRegion();
VOID SignalReadyToBoot();

// The PCD interface, looked up while none is cached; null when the platform
// has no PCD database.
PCD_PROTOCOL *LocatePcdInterface();

// A signal event in the ready-to-boot group, or EFI_UNSUPPORTED on firmware
// older than UEFI 2.0. The caller closes the event.
EFI_STATUS CreateReadyToBootEvent(EFI_EVENT *OutEvent);
VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID *Context);
