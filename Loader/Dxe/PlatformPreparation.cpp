// The fixed platform state every launch begins with: the register byte, a
// clean console, three PCD values and a reset pointer device.
#include "CorvaneLoader.h"

#include "Binding/FirmwareServices.h"
#include "Binding/Mmio.h"
#include "Uefi/SimplePointer.h"

constexpr UINTN LOADER_MMIO_REGISTER = 0xFE00D5FB;
constexpr UINT8 LOADER_MMIO_VALUE = 0x55;

constexpr UINTN LOADER_CONSOLE_ATTRIBUTE = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK);
static_assert(LOADER_CONSOLE_ATTRIBUTE == 0x07);

struct PCD_SETTING {
  UINT16 TokenNumber;
  UINT8 Value;
};

// Written in this order.
constexpr PCD_SETTING LOADER_PCD_SETTINGS[] = {
    {832, 7},
    {831, 4},
    {833, 1},
};

VOID PreparePlatform() {
  MmioWrite8(LOADER_MMIO_REGISTER, LOADER_MMIO_VALUE);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = LoaderGlobals.SystemTable->ConOut;
  ConOut->SetAttribute(ConOut, LOADER_CONSOLE_ATTRIBUTE);
  ConOut->Reset(ConOut, FALSE);
  ConOut->ClearScreen(ConOut);

  // Without a PCD database there is nothing to set.
  for (const PCD_SETTING &Setting : LOADER_PCD_SETTINGS) {
    PCD_PROTOCOL *Pcd = LocatePcdInterface();
    if (Pcd != nullptr) {
      Pcd->Set8(Setting.TokenNumber, Setting.Value);
    }
  }

  EFI_SIMPLE_POINTER_PROTOCOL *Pointer = LocateInterface<EFI_SIMPLE_POINTER_PROTOCOL>();
  if (Pointer != nullptr) {
    Pointer->Reset(Pointer, TRUE);
  }
}

// Only a successful lookup fills the cache, so a database that appears
// later is still found.
PCD_PROTOCOL *LocatePcdInterface() {
  if (LoaderGlobals.PcdInterface == nullptr) {
    LoaderGlobals.PcdInterface = LocateInterface<PCD_PROTOCOL>();
  }
  return LoaderGlobals.PcdInterface;
}
