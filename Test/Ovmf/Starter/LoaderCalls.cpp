// The wrappers of LoaderCalls.h: one per firmware entry the loader calls,
// each recording the loader's calls, failing those the plan names and
// passing every other call on to the entry it replaced.
#include "LoaderCalls.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"
#include "Uefi/SimpleTextOutput.h"

const CHAR8 *const LOADER_CALL_NAMES[LOADER_CALL_KINDS] = {
    "LocateProtocol", "HandleProtocol", "AllocatePool", "FreePool", "LoadImage",
    "UnloadImage", "StartImage", "CreateEventEx", "SignalEvent", "CloseEvent",
    "ConvertTextToDevicePath", "ConOut.SetAttribute", "ConOut.Reset", "ConOut.ClearScreen", "Pointer.Reset"};

LOADER_CALLS LoaderCalls;

namespace {

// Written out here: the interfaces whose members are wrapped.
constexpr EFI_GUID DEVICE_PATH_FROM_TEXT_GUID = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};
constexpr EFI_GUID SIMPLE_POINTER_GUID = {
    0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct ARMED {
  BOOLEAN On;
  UINTN Base;                   // the loader's image
  UINTN End;
  EFI_HANDLE LoaderHandle;
  EFI_HANDLE LoaderDevice;
  FAULT_PLAN Plan;
  EFI_BOOT_SERVICES Firmware;   // the table as it was
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *TextToPath;
  EFI_DEVICE_PATH_FROM_TEXT_PATH FirmwareConvert;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console;
  EFI_TEXT_SET_ATTRIBUTE FirmwareSetAttribute;
  EFI_TEXT_RESET FirmwareConsoleReset;
  EFI_TEXT_CLEAR_SCREEN FirmwareClearScreen;
  EFI_SIMPLE_POINTER_PROTOCOL *Pointer;
  EFI_SIMPLE_POINTER_RESET FirmwarePointerReset;
};
ARMED Armed;

BOOLEAN FromLoader(const VOID *ReturnAddress) {
  const UINTN Address = reinterpret_cast<UINTN>(ReturnAddress);
  return Armed.On && Address >= Armed.Base && Address < Armed.End;
}

template <typename T>
T Poison() {
  return reinterpret_cast<T>(POISON);
}

template <typename T>
BOOLEAN IsPoison(T Value) {
  return reinterpret_cast<UINT64>(Value) == POISON;
}

VOID Stray(const CHAR8 *What) {
  if (LoaderCalls.Strays++ == 0) {
    LoaderCalls.FirstStray = What;
  }
}

HANDLE_ROLE RoleOf(EFI_HANDLE Handle) {
  if (Handle == Armed.LoaderHandle) {
    return HandleLoaderImage;
  }
  if (Handle == Armed.LoaderDevice) {
    return HandleLoaderDevice;
  }
  if (Handle != nullptr && Handle == LoaderCalls.Payload) {
    return HandlePayloadImage;
  }
  return HandleOther;
}

// The next call of the loader, recorded; TRUE when the plan fails it.
LOADER_CALL *Record(LOADER_CALL_KIND Kind, BOOLEAN *Fails) {
  const UINTN Index = LoaderCalls.Count;
  *Fails = Index < 64 && (Armed.Plan.FailMask & (1ULL << Index)) != 0;
  if (Index == LOADER_CALL_CAPACITY) {
    LoaderCalls.Overflowed = TRUE;
    return nullptr;
  }
  LoaderCalls.Count++;
  LOADER_CALL *Call = &LoaderCalls.Calls[Index];
  ZeroBytes(Call, sizeof(*Call));
  Call->Kind = Kind;
  Call->Failed = *Fails;
  return Call;
}

EFI_STATUS Returned(LOADER_CALL *Call, EFI_STATUS Status) {
  if (Call != nullptr) {
    Call->Status = Status;
  }
  return Status;
}

HELD *Find(HELD *Items, UINTN Count, const VOID *Item) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Items[Index].Item == Item) {
      return &Items[Index];
    }
  }
  return nullptr;
}

VOID Hold(HELD *Items, UINTN *Count, VOID *Item) {
  if (*Count == HELD_CAPACITY) {
    Stray("the loader was handed more buffers or events than the starter keeps track of");
    return;
  }
  Items[*Count].Item = Item;
  Items[*Count].Released = FALSE;
  Items[*Count].Refused = FALSE;
  (*Count)++;
}

// The item the loader hands back for release, or null (a stray, described).
HELD *Releasing(HELD *Items, UINTN Count, VOID *Item, const CHAR8 *Unknown, const CHAR8 *Twice) {
  if (IsPoison(Item)) {
    Stray("the loader handed back the poison a failed call left");
    return nullptr;
  }
  HELD *Held = Find(Items, Count, Item);
  if (Held == nullptr) {
    Stray(Unknown);
  } else if (Held->Released || Held->Refused) {
    Stray(Twice);
    return nullptr;
  }
  return Held;
}

// ---- Boot services ----

EFI_STATUS EFIAPI WrapLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.LocateProtocol(Protocol, Registration, Interface);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallLocateProtocol, &Fails);
  if (Call != nullptr && Protocol != nullptr) {
    Call->Protocol = *Protocol;
  }
  if (Fails) {
    *Interface = Poison<VOID *>();
    return Returned(Call, Armed.Plan.Status);
  }
  return Returned(Call, Armed.Firmware.LocateProtocol(Protocol, Registration, Interface));
}

EFI_STATUS EFIAPI WrapHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.HandleProtocol(Handle, Protocol, Interface);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallHandleProtocol, &Fails);
  if (Call != nullptr) {
    Call->Protocol = *Protocol;
    Call->Handle = RoleOf(Handle);
  }
  if (IsPoison(Handle)) {
    Stray("the loader asked for a protocol on the poison a failed call left as a handle");
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    *Interface = Poison<VOID *>();
    return Returned(Call, Armed.Plan.Status);
  }
  return Returned(Call, Armed.Firmware.HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI WrapAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.AllocatePool(PoolType, Size, Buffer);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallAllocatePool, &Fails);
  if (Fails) {
    *Buffer = Poison<VOID *>();
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.AllocatePool(PoolType, Size, Buffer);
  if (!EFI_ERROR(Status)) {
    Hold(LoaderCalls.Buffers, &LoaderCalls.BufferCount, *Buffer);
  }
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapFreePool(VOID *Buffer) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.FreePool(Buffer);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallFreePool, &Fails);
  HELD *Held = Releasing(LoaderCalls.Buffers, LoaderCalls.BufferCount, Buffer,
                         "the loader freed a buffer it was never handed", "the loader freed a buffer twice");
  if (Held == nullptr) {
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    Held->Refused = TRUE;
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.FreePool(Buffer);
  Held->Released = !EFI_ERROR(Status);
  return Returned(Call, Status);
}

VOID KeepLoadPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  LoaderCalls.LoadImageCalled = TRUE;
  LoaderCalls.LoadPathSize = Path == nullptr ? 0 : PathSize(Path);
  if (LoaderCalls.LoadPathSize > LOAD_PATH_CAPACITY) {
    LoaderCalls.LoadPathSize = LOAD_PATH_CAPACITY + 1;
    return;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Index = 0; Index < LoaderCalls.LoadPathSize; Index++) {
    LoaderCalls.LoadPath[Index] = Bytes[Index];
  }
}

EFI_STATUS EFIAPI WrapLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                                UINTN SourceSize, EFI_HANDLE *Image) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.LoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallLoadImage, &Fails);
  KeepLoadPath(Path);
  const BOOLEAN Refuses = Fails ? Armed.Plan.Status == EFI_SECURITY_VIOLATION : Armed.Plan.RefusePayload;
  EFI_STATUS Status;
  if (Fails && !Refuses) {
    *Image = Poison<EFI_HANDLE>();
    Status = Armed.Plan.Status;
  } else {
    // A refused image is loaded all the same and handed back with the error.
    Status = Armed.Firmware.LoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
    if (!EFI_ERROR(Status)) {
      LoaderCalls.Payload = *Image;
      Status = Refuses ? EFI_SECURITY_VIOLATION : Status;
    }
  }
  LoaderCalls.LoadImageStatus = Status;
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapUnloadImage(EFI_HANDLE Image) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.UnloadImage(Image);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallUnloadImage, &Fails);
  if (Call != nullptr) {
    Call->Handle = RoleOf(Image);
  }
  if (IsPoison(Image) || Image != LoaderCalls.Payload || LoaderCalls.PayloadUnloaded) {
    Stray(IsPoison(Image) ? "the loader unloaded the poison a failed LoadImage left as a handle"
                          : "the loader unloaded an image it had not loaded, or twice");
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.UnloadImage(Image);
  LoaderCalls.PayloadUnloaded = !EFI_ERROR(Status);
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapStartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.StartImage(Image, ExitDataSize, ExitData);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallStartImage, &Fails);
  if (Call != nullptr) {
    Call->Handle = RoleOf(Image);
  }
  if (IsPoison(Image) || Image != LoaderCalls.Payload) {
    Stray("the loader started an image it had not loaded");
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    return Returned(Call, Armed.Plan.Status);
  }
  LoaderCalls.PayloadStarted = TRUE;
  return Returned(Call, Armed.Firmware.StartImage(Image, ExitDataSize, ExitData));
}

EFI_STATUS EFIAPI WrapCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallCreateEventEx, &Fails);
  if (Call != nullptr && EventGroup != nullptr) {
    Call->Protocol = *EventGroup;
  }
  if (Fails) {
    *Event = Poison<EFI_EVENT>();
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (!EFI_ERROR(Status)) {
    Hold(LoaderCalls.Events, &LoaderCalls.EventCount, *Event);
  }
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapSignalEvent(EFI_EVENT Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.SignalEvent(Event);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallSignalEvent, &Fails);
  if (Releasing(LoaderCalls.Events, LoaderCalls.EventCount, Event, "the loader signalled an event it never created",
                "the loader signalled an event after closing it") == nullptr) {
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    return Returned(Call, Armed.Plan.Status);
  }
  LoaderCalls.Signals++;
  return Returned(Call, Armed.Firmware.SignalEvent(Event));
}

EFI_STATUS EFIAPI WrapCloseEvent(EFI_EVENT Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.CloseEvent(Event);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallCloseEvent, &Fails);
  HELD *Held = Releasing(LoaderCalls.Events, LoaderCalls.EventCount, Event,
                         "the loader closed an event it never created", "the loader closed an event twice");
  if (Held == nullptr) {
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    Held->Refused = TRUE;
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.CloseEvent(Event);
  Held->Released = !EFI_ERROR(Status);
  return Returned(Call, Status);
}

// ---- Protocol members ----

EFI_DEVICE_PATH_PROTOCOL *EFIAPI WrapConvertTextToDevicePath(const CHAR16 *Text) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.FirmwareConvert(Text);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallConvertTextToDevicePath, &Fails);
  if (Fails) {
    Returned(Call, Armed.Plan.Status);
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = Armed.FirmwareConvert(Text);
  if (Path != nullptr) {
    Hold(LoaderCalls.Buffers, &LoaderCalls.BufferCount, Path);
  }
  Returned(Call, Path != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return Path;
}

// The console and pointer members: the loader's calls fail or pass on to
// the entry that was there (the starter's recorders, which pass on to the
// firmware's).
template <typename ENTRY, typename... ARGUMENTS>
EFI_STATUS Member(const VOID *ReturnAddress, LOADER_CALL_KIND Kind, ENTRY Entry, ARGUMENTS... Arguments) {
  if (!FromLoader(ReturnAddress)) {
    return Entry(Arguments...);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(Kind, &Fails);
  return Returned(Call, Fails ? Armed.Plan.Status : Entry(Arguments...));
}

EFI_STATUS EFIAPI WrapSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return Member(__builtin_return_address(0), CallConsoleSetAttribute, Armed.FirmwareSetAttribute, This, Attribute);
}

EFI_STATUS EFIAPI WrapConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Member(__builtin_return_address(0), CallConsoleReset, Armed.FirmwareConsoleReset, This, ExtendedVerification);
}

EFI_STATUS EFIAPI WrapClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return Member(__builtin_return_address(0), CallConsoleClearScreen, Armed.FirmwareClearScreen, This);
}

EFI_STATUS EFIAPI WrapPointerReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Member(__builtin_return_address(0), CallPointerReset, Armed.FirmwarePointerReset, This, ExtendedVerification);
}

// The table's CRC32 after a change, as the firmware keeps it.
VOID UpdateTableCrc(EFI_BOOT_SERVICES *Table) {
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  Armed.Firmware.CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Crc;
}

}  // namespace

BOOLEAN ArmLoaderCalls(const CHAR8 *Scope, EFI_HANDLE LoaderHandle, const EFI_LOADED_IMAGE_PROTOCOL &Loader,
                       const FAULT_PLAN &Plan) {
  EFI_BOOT_SERVICES *Table = Starter.BootServices;
  ZeroBytes(&LoaderCalls, sizeof(LoaderCalls));
  ZeroBytes(&Armed, sizeof(Armed));
  CopyInto(&Armed.Firmware, Table, sizeof(Armed.Firmware));
  if (EFI_ERROR(Table->LocateProtocol(&DEVICE_PATH_FROM_TEXT_GUID, nullptr, reinterpret_cast<VOID **>(&Armed.TextToPath)))) {
    Fail(Scope);
    Put("the firmware has no device-path-from-text protocol, whose converter the loader calls");
    EndLine();
    return FALSE;
  }
  if (EFI_ERROR(Table->LocateProtocol(&SIMPLE_POINTER_GUID, nullptr, reinterpret_cast<VOID **>(&Armed.Pointer)))) {
    Armed.Pointer = nullptr;
  }
  Armed.Base = reinterpret_cast<UINTN>(Loader.ImageBase);
  Armed.End = Armed.Base + Loader.ImageSize;
  Armed.LoaderHandle = LoaderHandle;
  Armed.Plan = Plan;
  Armed.LoaderDevice = Loader.DeviceHandle;

  Table->LocateProtocol = WrapLocateProtocol;
  Table->HandleProtocol = WrapHandleProtocol;
  Table->AllocatePool = WrapAllocatePool;
  Table->FreePool = WrapFreePool;
  Table->LoadImage = WrapLoadImage;
  Table->UnloadImage = WrapUnloadImage;
  Table->StartImage = WrapStartImage;
  Table->CreateEventEx = WrapCreateEventEx;
  Table->SignalEvent = WrapSignalEvent;
  Table->CloseEvent = WrapCloseEvent;
  UpdateTableCrc(Table);

  Armed.FirmwareConvert = Armed.TextToPath->ConvertTextToDevicePath;
  Armed.TextToPath->ConvertTextToDevicePath = WrapConvertTextToDevicePath;
  Armed.Console = Starter.SystemTable->ConOut;
  Armed.FirmwareSetAttribute = Armed.Console->SetAttribute;
  Armed.FirmwareConsoleReset = Armed.Console->Reset;
  Armed.FirmwareClearScreen = Armed.Console->ClearScreen;
  Armed.Console->SetAttribute = WrapSetAttribute;
  Armed.Console->Reset = WrapConsoleReset;
  Armed.Console->ClearScreen = WrapClearScreen;
  if (Armed.Pointer != nullptr) {
    Armed.FirmwarePointerReset = Armed.Pointer->Reset;
    Armed.Pointer->Reset = WrapPointerReset;
  }
  Armed.On = TRUE;
  return TRUE;
}

VOID DisarmLoaderCalls() {
  if (!Armed.On) {
    return;
  }
  Armed.On = FALSE;
  EFI_BOOT_SERVICES *Table = Starter.BootServices;
  Table->LocateProtocol = Armed.Firmware.LocateProtocol;
  Table->HandleProtocol = Armed.Firmware.HandleProtocol;
  Table->AllocatePool = Armed.Firmware.AllocatePool;
  Table->FreePool = Armed.Firmware.FreePool;
  Table->LoadImage = Armed.Firmware.LoadImage;
  Table->UnloadImage = Armed.Firmware.UnloadImage;
  Table->StartImage = Armed.Firmware.StartImage;
  Table->CreateEventEx = Armed.Firmware.CreateEventEx;
  Table->SignalEvent = Armed.Firmware.SignalEvent;
  Table->CloseEvent = Armed.Firmware.CloseEvent;
  UpdateTableCrc(Table);
  Armed.TextToPath->ConvertTextToDevicePath = Armed.FirmwareConvert;
  Armed.Console->SetAttribute = Armed.FirmwareSetAttribute;
  Armed.Console->Reset = Armed.FirmwareConsoleReset;
  Armed.Console->ClearScreen = Armed.FirmwareClearScreen;
  if (Armed.Pointer != nullptr) {
    Armed.Pointer->Reset = Armed.FirmwarePointerReset;
  }
}

LEFT_BEHIND TidyUpAfterLoader() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  LEFT_BEHIND Left = {0, 0, FALSE};
  for (UINTN Index = 0; Index < LoaderCalls.BufferCount; Index++) {
    if (!LoaderCalls.Buffers[Index].Released) {
      BootServices->FreePool(LoaderCalls.Buffers[Index].Item);
      Left.Buffers++;
    }
  }
  for (UINTN Index = 0; Index < LoaderCalls.EventCount; Index++) {
    if (!LoaderCalls.Events[Index].Released) {
      BootServices->CloseEvent(LoaderCalls.Events[Index].Item);
      Left.Events++;
    }
  }
  // A started application is unloaded by the firmware when it returns.
  if (LoaderCalls.Payload != nullptr && !LoaderCalls.PayloadUnloaded && !LoaderCalls.PayloadStarted) {
    BootServices->UnloadImage(LoaderCalls.Payload);
    Left.PayloadImage = TRUE;
  }
  return Left;
}
