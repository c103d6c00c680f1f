// The platform driver's entry and its member of the ready-to-boot group.
//
// The console and the pointer device are the firmware's, and they are
// complete only once the boot manager runs. The boot manager signals
// ready-to-boot before it loads a boot option: at that signal the driver
// wraps the console's SetAttribute, Reset and ClearScreen and the pointer
// device's Reset with recorders and clears the trace. The loader signals
// after it has loaded its payload and called the platform's services: at
// that signal the driver puts the firmware's console and pointer entries
// back and tells, on the serial port, every call recorded since, whose call
// each was, and what the payload was given. The payload starts after that.
#include "PlatformDriver.h"

#include "Common/DebugConsole.h"
#include "Scenario.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"

namespace {

constexpr CHAR8 PREFIX[] = "CorvanePlatformDriver: ";
// What the test payload returns when started here: a status the loader
// never makes itself, so the boot manager's report of it shows that the
// payload's own status came back.
constexpr EFI_STATUS PAYLOAD_STATUS = EFI_ABORTED;

BOOLEAN Recording;

VOID Line(const CHAR8 *Text) {
  Put(PREFIX);
  Put(Text);
}

VOID PutImage(const EFI_LOADED_IMAGE_PROTOCOL &Image) {
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (!EFI_ERROR(Starter.BootServices->HandleProtocol(Image.DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      reinterpret_cast<VOID **>(&Device)))) {
    PutPath(Device);
    Put(" ");
  }
  PutPath(Image.FilePath);
}

VOID PutGraphicsMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics = nullptr;
  Line("graphics output's current mode: ");
  if (EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                     reinterpret_cast<VOID **>(&Graphics)))) {
    Put("none (no graphics output)");
  } else {
    PutDecimal(Graphics->Mode->Info->HorizontalResolution);
    Put(" x ");
    PutDecimal(Graphics->Mode->Info->VerticalResolution);
  }
  EndLine();
}

BOOLEAN HoldsAddress(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *Address) {
  const UINTN Base = reinterpret_cast<UINTN>(Image.ImageBase);
  return reinterpret_cast<UINTN>(Address) - Base < Image.ImageSize;
}

// Whose call an entry records: "by the loader", or the file of the image
// that made it (the boot manager prints and sets the console's attribute
// too, after its ready-to-boot signal).
VOID PutCaller(const TRACE_ENTRY &Entry, const EFI_LOADED_IMAGE_PROTOCOL *Loader) {
  if (Entry.Caller == nullptr) {
    return;
  }
  if (Loader != nullptr && HoldsAddress(*Loader, Entry.Caller)) {
    Put("  by the loader");
    return;
  }
  const EFI_LOADED_IMAGE_PROTOCOL *Image = FindLoadedImage(HoldsAddress, Entry.Caller);
  Put("  by ");
  if (Image == nullptr) {
    Put("code in no loaded image, at ");
    PutHex(reinterpret_cast<UINTN>(Entry.Caller));
  } else {
    PutPath(Image->FilePath);
  }
}

VOID PutCalls(const EFI_LOADED_IMAGE_PROTOCOL *Loader) {
  Line("account of the calls since the boot manager's ready-to-boot signal, in order:");
  EndLine();
  for (UINTN Index = 0; Index < Trace.Count; Index++) {
    Line("  ");
    PutDecimal(Index + 1);
    Put(". ");
    PutEntry(Trace.Entries[Index]);
    PutCaller(Trace.Entries[Index], Loader);
    EndLine();
  }
  if (Trace.Overflowed) {
    Line("  ... and more than the trace could hold");
    EndLine();
  }
}

// The payload, its parent (the loader) and both images' load options.
VOID PutPayload(const EFI_LOADED_IMAGE_PROTOCOL &Payload, const EFI_LOADED_IMAGE_PROTOCOL *Loader) {
  Line("the payload ");
  PutImage(Payload);
  EndLine();
  Line("  loaded by ");
  if (Loader == nullptr) {
    Put("an image with no loaded-image protocol");
  } else {
    PutImage(*Loader);
  }
  EndLine();
  if (Loader != nullptr) {
    Line("  the loader's load options  ");
    PutOptions(Loader->LoadOptions, Loader->LoadOptionsSize);
    EndLine();
  }
  Line("  the payload's load options ");
  PutOptions(Payload.LoadOptions, Payload.LoadOptionsSize);
  if (Loader != nullptr) {
    Put(Payload.LoadOptions == Loader->LoadOptions ? " (the loader's own buffer)" : " (not the loader's buffer)");
  }
  EndLine();
}

VOID PutAccount(const EFI_LOADED_IMAGE_PROTOCOL &Payload) {
  EFI_LOADED_IMAGE_PROTOCOL *Loader = nullptr;
  Starter.BootServices->HandleProtocol(Payload.ParentHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                       reinterpret_cast<VOID **>(&Loader));
  PutCalls(Loader);
  Line("PCD record: 831=");
  PutDecimal(PcdRecordValue(831));
  Put(" 832=");
  PutDecimal(PcdRecordValue(832));
  Put(" 833=");
  PutDecimal(PcdRecordValue(833));
  EndLine();
  PutGraphicsMode();
  Put(PREFIX);
  ReportSecureBootState();
  PutPayload(Payload, Loader);
  Line("end of account; the payload starts now");
  EndLine();
}

// The boot manager signals before it loads a boot option, the loader after
// it has loaded its payload: a signal with the payload's file loaded is
// the loader's.
VOID WatchReadyToBoot() {
  const EFI_LOADED_IMAGE_PROTOCOL *Payload = FindLoadedImage(IsPayloadFile, nullptr);
  if (Payload == nullptr) {
    ClearTrace();
    Line("ready-to-boot signal #");
    PutDecimal(Channel.ReadyToBootCount);
    Put(" (the boot manager's, before it loads a boot option): recording from here");
    EndLine();
    if (!Recording) {
      Recording = TRUE;
      Put(PREFIX);
      RecordPreparation();
    }
    return;
  }
  Line("ready-to-boot signal #");
  PutDecimal(Channel.ReadyToBootCount);
  Put(" with the payload loaded: the loader's");
  EndLine();
  if (Recording) {
    Recording = FALSE;
    RestorePreparation();
  }
  PutAccount(*Payload);
}

}  // namespace

BOOLEAN IsPayloadFile(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Image.FilePath);
  return Node != nullptr && Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_PIWG_FW_FILE_DP &&
         BytesEqual(Node + 4, &TEST_PAYLOAD_FILE_GUID, sizeof(EFI_GUID));
}

extern "C" EFI_STATUS EFIAPI PlatformDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Starter.ImageHandle = ImageHandle;
  Starter.SystemTable = SystemTable;
  Starter.BootServices = SystemTable->BootServices;
  Starter.Name = "CorvanePlatformDriver";
  EFI_STATUS Status = InstallStandIns();
  if (!EFI_ERROR(Status)) {
    Status = FrontFirmwarePcd();
  }
  Line("the pre-launch hook, the screen-region service and PCD tokens 831-833 ");
  Put(EFI_ERROR(Status) ? "could not be installed: " : "are installed: ");
  PutStatus(Status);
  EndLine();
  if (EFI_ERROR(Status)) {
    RemoveStandIns();
    return Status;
  }
  InstallTpmReport();
  Channel.PayloadStatus = PAYLOAD_STATUS;
  Channel.OnConsole = TRUE;
  ReadyToBootWatcher = WatchReadyToBoot;
  return EFI_SUCCESS;
}
