// The DXE services table (PI specification, volume 2), found among the
// system table's configuration tables. Only ProcessFirmwareVolume is called
// (by the OVMF test starter); every slot stands at its offset.
#pragma once

#include "Uefi/Status.h"
#include "Uefi/SystemTable.h"

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL;  // "DXE_SERV"

using DXE_SERVICE = VOID *;  // a slot this system never calls

// Makes the firmware produce a firmware volume block and file system on a
// volume image in memory; the memory must stay allocated while the returned
// handle exists.
using EFI_PROCESS_FIRMWARE_VOLUME = EFI_STATUS(EFIAPI *)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                          EFI_HANDLE *FirmwareVolumeHandle);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  DXE_SERVICE AddMemorySpace;
  DXE_SERVICE AllocateMemorySpace;
  DXE_SERVICE FreeMemorySpace;
  DXE_SERVICE RemoveMemorySpace;
  DXE_SERVICE GetMemorySpaceDescriptor;
  DXE_SERVICE SetMemorySpaceAttributes;
  DXE_SERVICE GetMemorySpaceMap;
  DXE_SERVICE AddIoSpace;
  DXE_SERVICE AllocateIoSpace;
  DXE_SERVICE FreeIoSpace;
  DXE_SERVICE RemoveIoSpace;
  DXE_SERVICE GetIoSpaceDescriptor;
  DXE_SERVICE GetIoSpaceMap;
  DXE_SERVICE Dispatch;
  DXE_SERVICE Schedule;
  DXE_SERVICE Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  DXE_SERVICE SetMemorySpaceCapabilities;
};
static_assert(__builtin_offsetof(DXE_SERVICES, AddMemorySpace) == 24);
static_assert(__builtin_offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(__builtin_offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);
static_assert(sizeof(DXE_SERVICES) == 168);
