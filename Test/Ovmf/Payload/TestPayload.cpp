// The test payload: records what it was started with into the scenario
// channel, prints it (unless the channel says quiet), and returns the
// status the scenario asked for.
#include "Common/DebugConsole.h"
#include "Common/ScenarioChannel.h"
#include "Payload/PayloadConsole.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SystemTable.h"

namespace {

// The whole path when it fits, else a size of 0.
UINT32 CopyPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 *Destination) {
  // A missing path gives the same 0 as an unusable one, so a reader of the recorded size cannot
  // tell the two apart.
  if (Path == nullptr) {
    return 0;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    // The node's length is little-endian in bytes 2 and 3 of its header: 0x14, 0x00 gives 20. It
    // is put together bytewise, so the node needs no alignment.
    const UINTN Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
    const bool End = Bytes[Size] == END_DEVICE_PATH_TYPE && Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // A node shorter than its own 4-byte header would stall the walk, and one that ends past the
    // capacity would overrun the record. A file node of 20 bytes plus the end node of 4 needs a
    // capacity of at least 24.
    if (Length < END_DEVICE_PATH_LENGTH || Size + Length > SEEN_PATH_CAPACITY) {
      return 0;
    }
    // The size grows before the loop is left, so the end node is counted and copied too.
    Size += Length;
    if (End) {
      break;
    }
  }
  // Copying waits until the whole path has been measured, so a return of 0 leaves Destination
  // untouched.
  for (UINTN Index = 0; Index < Size; Index++) {
    Destination[Index] = Bytes[Index];
  }
  return static_cast<UINT32>(Size);
}

// The options as text when they are null-terminated UCS-2.
VOID PutOptionsText(const VOID *Options, UINT32 Size) {
  const CHAR16 *Text = static_cast<const CHAR16 *>(Options);
  // The order of the tests matters: a size of at least 2 keeps the index from wrapping below zero.
  // A size of 6, for example, is text only if Text[2] is 0.
  if (Text != nullptr && Size >= sizeof(CHAR16) && Size % sizeof(CHAR16) == 0 && Text[Size / sizeof(CHAR16) - 1] == 0) {
    Put(" \"");
    PutText16(Text);
    Put("\"");
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPayloadEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  SCENARIO_CHANNEL_PROTOCOL *Channel = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&SCENARIO_CHANNEL_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID **>(&Channel)))) {
    // Nobody reads the debug console without a starter: the firmware's
    // console shows what the payload was given.
    PayloadConsole = SystemTable->ConOut;
    Put("PAYLOAD started without a scenario channel");
    EndLine();
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                reinterpret_cast<VOID **>(&Image)))) {
      Put("PAYLOAD load options size ");
      PutDecimal(Image->LoadOptionsSize);
      PutOptionsText(Image->LoadOptions, Image->LoadOptionsSize);
      Put(", returning ");
      PutStatus(EFI_NOT_STARTED);
      EndLine();
    }
    return EFI_NOT_STARTED;
  }
  // Recorded before any other work, because CheckOrder expects the payload's start as the last
  // entry of a launch, right after the ready-to-boot signal.
  Channel->Record(TracePayloadStart, 0, 0, 0, 0);
  if (Channel->OnConsole) {
    PayloadConsole = SystemTable->ConOut;
  }

  PAYLOAD_SEEN &Seen = Channel->Seen;
  Seen.Ran = TRUE;
  // A copy taken at the start: signals that come later raise the channel's count but not this one.
  Seen.ReadyToBootCount = Channel->ReadyToBootCount;
  Seen.ImageHandle = ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                              reinterpret_cast<VOID **>(&Image)))) {
    Seen.ParentHandle = Image->ParentHandle;
    Seen.DeviceHandle = Image->DeviceHandle;
    Seen.LoadOptions = Image->LoadOptions;
    Seen.LoadOptionsSize = Image->LoadOptionsSize;
    Seen.LoadOptionsHash = Image->LoadOptions != nullptr ? OptionsHash(Image->LoadOptions, Image->LoadOptionsSize) : 0;
    // Paths are copied as bytes, so the starter can still compare them once this image is gone.
    Seen.FilePathSize = CopyPath(Image->FilePath, Seen.FilePath);
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
    if (!EFI_ERROR(BootServices->HandleProtocol(Image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                reinterpret_cast<VOID **>(&DevicePath)))) {
      Seen.DevicePathSize = CopyPath(DevicePath, Seen.DevicePath);
    }
  }

  if (Channel->ExitWithData) {
    // Exit data is a pool buffer that the payload's starter frees.
    constexpr CHAR16 EXIT_TEXT[] = u"corvane-test exit data";
    CHAR16 *Data = nullptr;
    // The size is in bytes and includes the terminator: 22 characters and the null make 46 bytes.
    if (!EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(EXIT_TEXT), reinterpret_cast<VOID **>(&Data)))) {
      for (UINTN Index = 0; Index < sizeof(EXIT_TEXT) / sizeof(CHAR16); Index++) {
        Data[Index] = EXIT_TEXT[Index];
      }
      // Stored before Exit, which does not come back when it succeeds. If the allocation or Exit
      // fails, the code below returns the same status without exit data.
      Seen.ExitData = Data;
      BootServices->Exit(ImageHandle, Channel->PayloadStatus, sizeof(EXIT_TEXT), Data);
    }
  }
  // Everything the checks read is already in Seen; quiet only drops the printed line.
  if (Channel->Quiet) {
    return Channel->PayloadStatus;
  }
  Put("PAYLOAD load options ");
  PutHex(reinterpret_cast<UINTN>(Seen.LoadOptions));
  Put(" size ");
  PutDecimal(Seen.LoadOptionsSize);
  PutOptionsText(Seen.LoadOptions, Seen.LoadOptionsSize);
  Put(", ready-to-boot count ");
  PutDecimal(Seen.ReadyToBootCount);
  Put(", returning ");
  PutStatus(Channel->PayloadStatus);
  EndLine();
  return Channel->PayloadStatus;
}
