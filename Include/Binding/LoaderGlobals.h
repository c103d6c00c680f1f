// The one module-wide record: the firmware tables recorded at entry and the
// two interfaces that are looked up once and then kept.
#pragma once

#include "Platform/Pcd.h"
#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

struct LOADER_GLOBALS {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *TextToPathInterface;
  PCD_PROTOCOL *PcdInterface;
};

extern LOADER_GLOBALS LoaderGlobals;
