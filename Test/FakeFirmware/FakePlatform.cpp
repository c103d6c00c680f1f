/*
 * Fakes the platform's devices for host tests: each device entry writes a line to the active
 * firmware's call log, and most can return an injected error in place of success. The entries are
 * plain functions with no context argument, so they reach shared state through
 * FakeFirmware::Active(), which must be the instance under test when the loader calls. Platform's
 * constructor wires them into the interface tables it owns, and the install methods then publish
 * those tables under their GUIDs. Misuse, such as a wrong interface pointer or a call to a trapped
 * entry, goes to Fault.
 */
#include "FakePlatform.h"

#include <cstdio>

#include "Binding/Mmio.h"

namespace Fake {
namespace {

// Upper-case digits without padding, so 31 gives 0x1F. The longest result, 0x with 16 digits and
// the terminator, takes 19 of the 24 bytes.
std::string HexValue(UINTN Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

const char *BooleanText(BOOLEAN Value) { return Value ? "TRUE" : "FALSE"; }

// A platform call that only records itself, and fails when a fault is
// injected into it.
EFI_STATUS PlatformCall(const std::string &Line, const std::string &Service, const std::string &Detail = "",
                        const std::string &Subject = "") {
  FakeFirmware &Firmware = FakeFirmware::Active();
  // Logged before the fault lookup, so a call that is made to fail still appears in the log at its
  // place in the order.
  Firmware.Record(Line);
  if (auto Injected = Firmware.Fallible(Service, Detail, Subject)) {
    return *Injected;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  if (This != Firmware.SystemTable()->ConOut) {
    Firmware.Fault("console Reset without its interface pointer");
  }
  return PlatformCall("ConOut.Reset " + std::string(BooleanText(ExtendedVerification)), "ConOut.Reset");
}

EFI_STATUS EFIAPI ConsoleSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  if (This != Firmware.SystemTable()->ConOut) {
    Firmware.Fault("console SetAttribute without its interface pointer");
  }
  const EFI_STATUS Status = PlatformCall("ConOut.SetAttribute " + HexValue(Attribute), "ConOut.SetAttribute");
  // An injected failure leaves the mode's attribute unchanged, so the log shows the attempt while
  // the mode shows only what took effect.
  if (Status == EFI_SUCCESS) {
    This->Mode->Attribute = static_cast<INT32>(Attribute);
  }
  return Status;
}

EFI_STATUS EFIAPI ConsoleClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  if (This != Firmware.SystemTable()->ConOut) {
    Firmware.Fault("console ClearScreen without its interface pointer");
  }
  return PlatformCall("ConOut.ClearScreen", "ConOut.ClearScreen");
}

EFI_STATUS EFIAPI ConsoleOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  FakeFirmware::Active().Fault("the loader printed text");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcdSet8(UINTN TokenNumber, UINT8 Value) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  // The token serves as both detail and subject of the fault lookup, so a fault can be aimed at
  // one token. Setting token 831 to 5 logs "Pcd.Set8 831 5".
  const EFI_STATUS Status = PlatformCall("Pcd.Set8 " + std::to_string(TokenNumber) + " " + std::to_string(Value),
                                         "Pcd.Set8", std::to_string(TokenNumber), std::to_string(TokenNumber));
  if (Status == EFI_SUCCESS) {
    Firmware.PcdValues[TokenNumber] = Value;
  }
  return Status;
}

EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  UINTN Index = 0;
  for (const EFI_SIMPLE_POINTER_PROTOCOL &Device : Firmware.Devices->Pointers) {
    // The device is recognised by its address alone, and its position in the list becomes its
    // number: the second device logs as Pointer1. An address outside the list is a fault and gets
    // no log line from here.
    if (&Device == This) {
      return PlatformCall("Pointer" + std::to_string(Index) + ".Reset " + BooleanText(ExtendedVerification),
                          "Pointer.Reset", std::to_string(Index));
    }
    Index++;
  }
  Firmware.Fault("pointer Reset without a pointer interface");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI HookPreLaunch() { return PlatformCall("Hook.PreLaunch", "Hook.PreLaunch"); }

EFI_STATUS EFIAPI RegionSet(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  return PlatformCall("Region.SetRegion " + std::to_string(X) + " " + std::to_string(Y) + " " +
                          std::to_string(Width) + " " + std::to_string(Height),
                      "Region.SetRegion");
}

// The region entries keep no state and check no order between them; a test sees their sequence
// only in the log.
EFI_STATUS EFIAPI RegionApply() { return PlatformCall("Region.Apply", "Region.Apply"); }

EFI_STATUS EFIAPI RegionFinish() { return PlatformCall("Region.Finish", "Region.Finish"); }

}  // namespace

// The mode pointers set here aim at members of this same object, so a copied Platform would still
// point into the original. Console entries that are not assigned stay null.
FakeFirmware::Platform::Platform(FakeFirmware &Owner) : Firmware(Owner) {
  Console.Reset = ConsoleReset;
  Console.SetAttribute = ConsoleSetAttribute;
  Console.ClearScreen = ConsoleClearScreen;
  Console.OutputString = ConsoleOutputString;
  Console.Mode = &ConsoleMode;

  Graphics.Mode = &GraphicsMode;
  GraphicsMode.Info = &GraphicsInfo;
  GraphicsMode.SizeOfInfo = sizeof(GraphicsInfo);
  GraphicsMode.MaxMode = 1;

  BuildPcdEntries(Pcd, PcdSet8);
  BuildPrelaunchHookEntries(Hook, HookPreLaunch);
  BuildScreenRegionEntries(Region, RegionSet, RegionApply, RegionFinish);
}

void FakeFirmware::InstallPcd() { InstallProtocol(nullptr, PCD_PROTOCOL_GUID, Devices->Pcd.Interface()); }

void FakeFirmware::AddPointerDevices(UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Devices->Pointers.push_back({PointerReset, nullptr, nullptr, nullptr});
    // The installed address must stay valid while more devices are added. Growing a deque at its
    // end does not move its elements, whereas a vector could, and PointerReset would then no
    // longer match them.
    InstallProtocol(nullptr, EFI_SIMPLE_POINTER_PROTOCOL_GUID, &Devices->Pointers.back());
  }
}

void FakeFirmware::InstallGraphics(UINT32 Horizontal, UINT32 Vertical) {
  SetResolution(Horizontal, Vertical);
  InstallProtocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &Devices->Graphics);
}

void FakeFirmware::SetResolution(UINT32 Horizontal, UINT32 Vertical, UINT32 PixelsPerScanLine) {
  Devices->GraphicsInfo.HorizontalResolution = Horizontal;
  Devices->GraphicsInfo.VerticalResolution = Vertical;
  // Zero means scan lines without padding: a width of 1920 gives 1920 pixels per line, while
  // passing 2048 keeps 2048. The graphics mode points at this structure, so a change after
  // installation shows through the same interface.
  Devices->GraphicsInfo.PixelsPerScanLine = PixelsPerScanLine == 0 ? Horizontal : PixelsPerScanLine;
}

void FakeFirmware::InstallPrelaunchHook() { InstallProtocol(nullptr, PRELAUNCH_HOOK_PROTOCOL_GUID, Devices->Hook.Interface()); }

void FakeFirmware::InstallScreenRegion() { InstallProtocol(nullptr, SCREEN_REGION_PROTOCOL_GUID, Devices->Region.Interface()); }

}  // namespace Fake

VOID ReportTrapHit(const CHAR8 *Protocol, UINTN ByteOffset) {
  Fake::FakeFirmware::Active().Fault(std::string("the loader called the ") + Protocol + " protocol's entry at byte " +
                                     std::to_string(ByteOffset) + ", which it must never call");
}

// The platform register as the loader's host build reaches it.
void HostMmioWrite8(UINTN Address, UINT8 Value) {
  Fake::FakeFirmware &Firmware = Fake::FakeFirmware::Active();
  Firmware.Record("Mmio.Write8 " + Fake::HexValue(Address) + " " + Fake::HexValue(Value));
  // Address is only a key and is never dereferenced. A second write to it replaces the value here,
  // while the log keeps both.
  Firmware.MmioWrites[Address] = Value;
}
