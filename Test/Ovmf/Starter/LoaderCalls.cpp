// The wrappers of LoaderCalls.h: one per entry the loader calls, each
// recording the loader's calls, failing those the plan names and passing
// every other call on to the entry it replaced.
#include "LoaderCalls.h"

#include "Common/DebugConsole.h"
#include "EntryTable.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"
#include "Uefi/SimpleTextOutput.h"

const CHAR8 *const LOADER_CALL_NAMES[LOADER_CALL_KINDS] = {
    "LocateProtocol",   "HandleProtocol",   "AllocatePool",     "FreePool",      "LoadImage",
    "UnloadImage",      "StartImage",       "CreateEventEx",    "SignalEvent",   "CloseEvent",
    "ConvertTextToDevicePath", "ConOut.SetAttribute", "ConOut.Reset", "ConOut.ClearScreen", "Pointer.Reset",
    "Pcd.Set8",         "Hook.PreLaunch",   "Region.SetRegion", "Region.Apply",  "Region.Finish"};

// The record of one run. Disarming leaves it as it is, so it can be read and tidied up afterwards;
// the next ArmLoaderCalls zeroes it.
LOADER_CALLS LoaderCalls;

namespace {

// Written out here: the protocols and the event group the loader names,
// by the names FaultOutcomes.h gives them.
struct NAMED_GUID {
  EFI_GUID Guid;
  const CHAR8 *Name;
};
constexpr NAMED_GUID KNOWN_GUIDS[] = {
    {{0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}, "LoadedImage"},
    {{0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}, "DevicePath"},
    {{0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}}, "DevicePathFromText"},
    {{0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}}, "Pcd"},
    {{0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, "SimplePointer"},
    {{0x7C28DAA7, 0xAB8F, 0x4975, {0x8A, 0xD2, 0xF4, 0xBA, 0x2F, 0x12, 0xA3, 0xB0}}, "PrelaunchHook"},
    {{0xEA52F05F, 0xEE81, 0x45B7, {0x80, 0x7A, 0xCE, 0xEF, 0xBE, 0x9B, 0xA6, 0xC2}}, "ScreenRegion"},
    {{0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}}, "GraphicsOutput"},
    {{0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}}, "ReadyToBoot"},
};
// Positions in KNOWN_GUIDS, which Locate uses as indexes. Inserting or reordering rows there
// without changing these numbers would make ArmLoaderCalls look up the wrong protocol and patch
// its entries.
enum KNOWN_INDEX : UINTN { KnownDevicePathFromText = 2, KnownPcd = 3, KnownSimplePointer = 4, KnownHook = 5,
                           KnownRegion = 6 };

// A null Guid gives "Unknown" too, which matters for CreateEventEx, where the event group is
// optional.
const CHAR8 *GuidName(const EFI_GUID *Guid) {
  for (const NAMED_GUID &Known : KNOWN_GUIDS) {
    if (Guid != nullptr && BytesEqual(&Known.Guid, Guid, sizeof(EFI_GUID))) {
      return Known.Name;
    }
  }
  return "Unknown";
}

// Entries of the platform stand-ins, at the byte offsets the platform gives.
constexpr UINTN PCD_SET8 = 120 / ENTRY_SIZE;
// Dividing by the entry size turns a byte offset into an index of a pointer array: with 8-byte
// entries, 40 becomes index 5 and 16 becomes index 2.
constexpr UINTN HOOK_PRELAUNCH = 40 / ENTRY_SIZE;
constexpr UINTN REGION_SET = 40 / ENTRY_SIZE;
constexpr UINTN REGION_APPLY = 16 / ENTRY_SIZE;
constexpr UINTN REGION_FINISH = 24 / ENTRY_SIZE;

using PCD_SET8_ENTRY = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT8 Value);
using REGION_SET_ENTRY = EFI_STATUS(EFIAPI *)(UINTN X, UINTN Y, UINTN Width, UINTN Height);
using PLAIN_ENTRY = EFI_STATUS(EFIAPI *)();

// What the wrappers need while they are in place: the loader's address range and handles, the
// plan, and each replaced entry beside the table or protocol it came from. Zeroed and filled by
// ArmLoaderCalls; the kept entries must stay intact until SwapAll has put them back.
struct ARMED {
  BOOLEAN On;
  UINTN Base;                   // the loader's image
  UINTN End;
  EFI_HANDLE LoaderHandle;
  EFI_HANDLE LoaderDevice;
  FAULT_PLAN Plan;
  // A copy of the whole table and not a pointer to it, because the live table's entries are
  // overwritten. The wrappers call through this copy; going through the live table would lead them
  // back into themselves.
  EFI_BOOT_SERVICES Firmware;   // the table as it was
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *TextToPath;
  EFI_DEVICE_PATH_FROM_TEXT_PATH FirmwareConvert;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console;
  EFI_TEXT_SET_ATTRIBUTE FirmwareSetAttribute;
  EFI_TEXT_RESET FirmwareConsoleReset;
  EFI_TEXT_CLEAR_SCREEN FirmwareClearScreen;
  // Null when the firmware has no simple pointer protocol; SwapAll then leaves it out both ways.
  EFI_SIMPLE_POINTER_PROTOCOL *Pointer;
  EFI_SIMPLE_POINTER_RESET FirmwarePointerReset;
  VOID **Pcd;                   // the stand-ins' entry arrays
  VOID **Hook;
  VOID **Region;
  VOID *PcdSet8;                // and the entries that were there
  VOID *HookPreLaunch;
  VOID *RegionSet;
  VOID *RegionApply;
  VOID *RegionFinish;
};
ARMED Armed;

// Tells the loader's calls from those of the starter, the firmware and the payload by where the
// call returns to. The range is half open: an image at 0x1000 of size 0x200 covers 0x1000 to
// 0x11FF. With On FALSE no caller counts as the loader, so every wrapper just passes its call on.
BOOLEAN FromLoader(const VOID *ReturnAddress) {
  const UINTN Address = reinterpret_cast<UINTN>(ReturnAddress);
  return Armed.On && Address >= Armed.Base && Address < Armed.End;
}

// A planned failure leaves this value in the output parameter instead of leaving the parameter
// alone. A loader that ignores the error and uses the output then shows itself, since the wrappers
// that take handles, buffers or events recognise the value.
template <typename T>
T Poison() {
  return reinterpret_cast<T>(POISON);
}

template <typename T>
BOOLEAN IsPoison(T Value) {
  return reinterpret_cast<UINT64>(Value) == POISON;
}

// Counts each misuse but keeps the text of the first only, as later ones often follow from it. The
// pointer is stored, not the characters, so What must outlive the run; the callers here pass
// string literals.
VOID Stray(const CHAR8 *What) {
  if (LoaderCalls.Strays++ == 0) {
    LoaderCalls.FirstStray = What;
  }
}

const CHAR8 *HandleName(EFI_HANDLE Handle) {
  if (Handle == Armed.LoaderHandle) {
    return "Loader";
  }
  if (Handle == Armed.LoaderDevice) {
    return "Volume";
  }
  // Payload is null until LoadImage has succeeded, so without the null test a null handle would be
  // named "Payload" before then.
  return Handle != nullptr && Handle == LoaderCalls.Payload ? "Payload" : "Other";
}

// Appends Text to the call's subject, as far as it fits.
VOID AddSubject(LOADER_CALL *Call, const CHAR8 *Text) {
  // Record returns null once the list is full, and the wrappers pass that on unchecked.
  if (Call == nullptr) {
    return;
  }
  UINTN Length = 0;
  while (Call->Subject[Length] != '\0') {
    Length++;
  }
  // The + 1 keeps the last place for the terminator, so a long text is cut short and the subject
  // stays a valid string.
  for (; *Text != '\0' && Length + 1 < SUBJECT_CAPACITY; Text++) {
    Call->Subject[Length++] = *Text;
  }
  Call->Subject[Length] = '\0';
}

// The next call of the loader, recorded; TRUE in *Fails when the plan
// fails it.
LOADER_CALL *Record(LOADER_CALL_KIND Kind, BOOLEAN *Fails) {
  // The position in the record is also the call's bit in FailMask, counted from 0 over calls of
  // all kinds: a mask of 0x5 fails the loader's first and third calls. Shifting by 64 or more is
  // undefined, so calls from the 65th on are not failed.
  const UINTN Index = LoaderCalls.Count;
  *Fails = Index < 64 && (Armed.Plan.FailMask & (1ULL << Index)) != 0;
  if (Index == LOADER_CALL_CAPACITY) {
    LoaderCalls.Overflowed = TRUE;
    return nullptr;
  }
  LoaderCalls.Count++;
  LOADER_CALL *Call = &LoaderCalls.Calls[Index];
  // AddSubject looks for the end of the existing text, so the subject has to start out empty.
  ZeroBytes(Call, sizeof(*Call));
  Call->Kind = Kind;
  Call->Failed = *Fails;
  return Call;
}

// Notes the status and hands it back, so a wrapper can record and return in one expression. The
// call already took its place in Record, before the firmware ran, so calls are listed in the order
// they began, even if one leads to another before it returns.
EFI_STATUS Returned(LOADER_CALL *Call, EFI_STATUS Status) {
  if (Call != nullptr) {
    Call->Status = Status;
  }
  return Status;
}

VOID Hold(HELD *Items, UINTN *Count, VOID *Item, const CHAR8 *Origin) {
  // A full list is reported as a stray, because an item that is not listed would later look like
  // one the loader was never handed.
  if (*Count == HELD_CAPACITY) {
    Stray("the loader was handed more buffers or events than the starter keeps track of");
    return;
  }
  Items[*Count].Item = Item;
  Items[*Count].Origin = Origin;
  Items[*Count].Released = FALSE;
  Items[*Count].Refused = FALSE;
  (*Count)++;
}

// The item the loader hands back, or null (a stray, described); its origin
// goes into the call's subject.
HELD *Releasing(LOADER_CALL *Call, HELD *Items, UINTN Count, VOID *Item, const CHAR8 *Unknown, const CHAR8 *Twice) {
  // Tested before the search, so that use of a failed call's output gets its own message instead
  // of the one for an unknown item.
  if (IsPoison(Item)) {
    Stray("the loader handed back the poison a failed call left");
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    HELD &Held = Items[Index];
    if (Held.Item != Item) {
      continue;
    }
    // A release the plan refused counts as the loader's one attempt, so trying again is a stray
    // although the firmware still holds the item.
    if (Held.Released || Held.Refused) {
      Stray(Twice);
      return nullptr;
    }
    // Buffers come from AllocatePool, StartImage or ConvertTextToDevicePath, so the origin says
    // which one is meant. Events have a single origin, and naming it would add nothing.
    if (Items == LoaderCalls.Buffers) {
      AddSubject(Call, Held.Origin);
    }
    return &Held;
  }
  Stray(Unknown);
  return nullptr;
}

// ---- Boot services ----

EFI_STATUS EFIAPI WrapLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.LocateProtocol(Protocol, Registration, Interface);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallLocateProtocol, &Fails);
  AddSubject(Call, GuidName(Protocol));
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
  AddSubject(Call, GuidName(Protocol));
  AddSubject(Call, " on ");
  AddSubject(Call, IsPoison(Handle) ? "poison" : HandleName(Handle));
  // Comes before the planned failure, so the misuse is noticed even on a call the plan fails, and
  // the firmware is not given a bad handle.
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
  // Only a successful allocation is tracked; after an error there is no buffer for the loader to
  // free.
  if (!EFI_ERROR(Status)) {
    Hold(LoaderCalls.Buffers, &LoaderCalls.BufferCount, *Buffer, "AllocatePool");
  }
  return Returned(Call, Status);
}

// The loader handing back an item it was handed: FreePool of a buffer,
// CloseEvent of an event.
template <typename RELEASE>
EFI_STATUS Release(LOADER_CALL_KIND Kind, HELD *Items, UINTN Count, VOID *Item, RELEASE Firmware,
                   const CHAR8 *Unknown, const CHAR8 *Twice) {
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(Kind, &Fails);
  // The item is checked before the plan is applied: handing back something wrong gives
  // EFI_INVALID_PARAMETER even where the plan would have failed the call with its own status.
  HELD *Held = Releasing(Call, Items, Count, Item, Unknown, Twice);
  if (Held == nullptr) {
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    // The firmware is not called here, so the item still exists. Released stays FALSE, and
    // TidyUpAfterLoader will find it and release it.
    Held->Refused = TRUE;
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Firmware(Item);
  Held->Released = !EFI_ERROR(Status);
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapFreePool(VOID *Buffer) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.FreePool(Buffer);
  }
  return Release(CallFreePool, LoaderCalls.Buffers, LoaderCalls.BufferCount, Buffer, Armed.Firmware.FreePool,
                 "the loader freed a buffer it was never handed", "the loader freed a buffer twice");
}

// Copies the path's bytes, since the loader may free or change the path after LoadImage. A null
// path is kept as size 0.
VOID KeepLoadPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  LoaderCalls.LoadImageCalled = TRUE;
  LoaderCalls.LoadPathSize = Path == nullptr ? 0 : PathSize(Path);
  if (LoaderCalls.LoadPathSize > LOAD_PATH_CAPACITY) {
    // One more than the capacity marks a path that did not fit. No bytes are copied then, so a
    // reader must check the size before using LoadPath.
    LoaderCalls.LoadPathSize = LOAD_PATH_CAPACITY + 1;
    return;
  }
  CopyInto(LoaderCalls.LoadPath, Path, LoaderCalls.LoadPathSize);
}

EFI_STATUS EFIAPI WrapLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                                UINTN SourceSize, EFI_HANDLE *Image) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.LoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallLoadImage, &Fails);
  KeepLoadPath(Path);
  // Two ways lead to a refusal: the plan fails this very call with EFI_SECURITY_VIOLATION, or
  // RefusePayload is set and the call is not in the mask. A call failed with another status, say
  // EFI_NOT_FOUND, does not reach the firmware and leaves poison as the handle.
  const BOOLEAN Refuses = Fails ? Armed.Plan.Status == EFI_SECURITY_VIOLATION : Armed.Plan.RefusePayload;
  EFI_STATUS Status;
  if (Fails && !Refuses) {
    *Image = Poison<EFI_HANDLE>();
    Status = Armed.Plan.Status;
  } else {
    // A refused image is loaded all the same and handed back with the error.
    Status = Armed.Firmware.LoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
    if (!EFI_ERROR(Status)) {
      // Kept for a refused image as well: it is loaded despite the error, so the loader's
      // UnloadImage must be able to match it, and TidyUpAfterLoader must find it if the loader
      // leaves it.
      LoaderCalls.Payload = *Image;
      // Replaces a success only. When the firmware's own load fails, its status goes to the loader
      // unchanged.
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
  // Only the one image recorded by WrapLoadImage may be unloaded, and only once. PayloadUnloaded
  // is set on success, so a failed or refused unload may be tried again without being a stray.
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
  // Taken before any check or start, so it holds the number of ready-to-boot signals seen up to
  // this call, even when the call is then rejected or failed.
  LoaderCalls.SignalsAtStart = Channel.ReadyToBootCount;
  if (IsPoison(Image) || Image != LoaderCalls.Payload) {
    Stray("the loader started an image it had not loaded");
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    return Returned(Call, Armed.Plan.Status);
  }
  // Set before the firmware's call, which returns only after the payload has ended; until then the
  // payload runs with the wrappers still in place, and its own calls pass through because they
  // return outside the loader's range.
  LoaderCalls.PayloadStarted = TRUE;
  const EFI_STATUS Status = Armed.Firmware.StartImage(Image, ExitDataSize, ExitData);
  // The exit data is the loader's to free.
  if (ExitData != nullptr && *ExitData != nullptr) {
    Hold(LoaderCalls.Buffers, &LoaderCalls.BufferCount, *ExitData, "StartImage");
  }
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallCreateEventEx, &Fails);
  AddSubject(Call, GuidName(EventGroup));
  if (Fails) {
    *Event = Poison<EFI_EVENT>();
    return Returned(Call, Armed.Plan.Status);
  }
  const EFI_STATUS Status = Armed.Firmware.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (!EFI_ERROR(Status)) {
    Hold(LoaderCalls.Events, &LoaderCalls.EventCount, *Event, "CreateEventEx");
  }
  return Returned(Call, Status);
}

EFI_STATUS EFIAPI WrapSignalEvent(EFI_EVENT Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.SignalEvent(Event);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallSignalEvent, &Fails);
  // Used here only to look the event up. Nothing is marked, so an event may be signalled several
  // times and closed later, while a signal after a close attempt is a stray.
  if (Releasing(Call, LoaderCalls.Events, LoaderCalls.EventCount, Event,
                "the loader signalled an event it never created",
                "the loader signalled an event after closing it") == nullptr) {
    return Returned(Call, EFI_INVALID_PARAMETER);
  }
  if (Fails) {
    return Returned(Call, Armed.Plan.Status);
  }
  return Returned(Call, Armed.Firmware.SignalEvent(Event));
}

EFI_STATUS EFIAPI WrapCloseEvent(EFI_EVENT Event) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.Firmware.CloseEvent(Event);
  }
  return Release(CallCloseEvent, LoaderCalls.Events, LoaderCalls.EventCount, Event, Armed.Firmware.CloseEvent,
                 "the loader closed an event it never created", "the loader closed an event twice");
}

// ---- Protocol members ----

EFI_DEVICE_PATH_PROTOCOL *EFIAPI WrapConvertTextToDevicePath(const CHAR16 *Text) {
  if (!FromLoader(__builtin_return_address(0))) {
    return Armed.FirmwareConvert(Text);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(CallConvertTextToDevicePath, &Fails);
  if (Fails) {
    // This member returns a path and no status, so null is all the loader sees of a failure. The
    // plan's status is still recorded, to show that the failure was planned.
    Returned(Call, Armed.Plan.Status);
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = Armed.FirmwareConvert(Text);
  if (Path != nullptr) {
    Hold(LoaderCalls.Buffers, &LoaderCalls.BufferCount, Path, "ConvertTextToDevicePath");
  }
  // The firmware gives no reason for a null path, so EFI_OUT_OF_RESOURCES stands in the record for
  // a failure of the firmware's own.
  Returned(Call, Path != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return Path;
}

// The members that only return a status: the loader's calls fail or pass
// on to the entry that was there (for the console and the pointer the
// starter's recorders, which pass on to the firmware's).
template <typename ENTRY, typename... ARGUMENTS>
EFI_STATUS Member(const VOID *ReturnAddress, LOADER_CALL_KIND Kind, const CHAR8 *Subject, ENTRY Entry,
                  ARGUMENTS... Arguments) {
  // The address comes from the wrapper as an argument, because __builtin_return_address(0) taken
  // in here could yield the wrapper's address, and no call would then count as the loader's.
  if (!FromLoader(ReturnAddress)) {
    return Entry(Arguments...);
  }
  BOOLEAN Fails;
  LOADER_CALL *Call = Record(Kind, &Fails);
  AddSubject(Call, Subject);
  return Returned(Call, Fails ? Armed.Plan.Status : Entry(Arguments...));
}

EFI_STATUS EFIAPI WrapSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  return Member(__builtin_return_address(0), CallConsoleSetAttribute, "", Armed.FirmwareSetAttribute, This,
                Attribute);
}

EFI_STATUS EFIAPI WrapConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Member(__builtin_return_address(0), CallConsoleReset, "", Armed.FirmwareConsoleReset, This,
                ExtendedVerification);
}

EFI_STATUS EFIAPI WrapClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return Member(__builtin_return_address(0), CallConsoleClearScreen, "", Armed.FirmwareClearScreen, This);
}

EFI_STATUS EFIAPI WrapPointerReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return Member(__builtin_return_address(0), CallPointerReset, "", Armed.FirmwarePointerReset, This,
                ExtendedVerification);
}

EFI_STATUS EFIAPI WrapPcdSet8(UINTN TokenNumber, UINT8 Value) {
  // Room for the largest 64-bit number, which has 20 digits, and the terminator.
  CHAR8 Token[21];
  UINTN Digits = 0;
  // The test for no digits yet makes the loop run once for token 0, which becomes "0" and not an
  // empty text.
  for (UINTN Rest = TokenNumber; Digits == 0 || Rest != 0; Rest /= 10) {
    Digits++;
  }
  Token[Digits] = '\0';
  // Fills the digits from the last to the first: token 305 has three, and 5, 0 and 3 go to indexes
  // 2, 1 and 0. Token lives on this stack frame, which is enough because AddSubject copies it into
  // the record.
  for (UINTN Rest = TokenNumber, Index = Digits; Index > 0; Rest /= 10) {
    Token[--Index] = static_cast<CHAR8>('0' + Rest % 10);
  }
  return Member(__builtin_return_address(0), CallPcdSet8, Token, reinterpret_cast<PCD_SET8_ENTRY>(Armed.PcdSet8),
                TokenNumber, Value);
}

EFI_STATUS EFIAPI WrapHookPreLaunch() {
  return Member(__builtin_return_address(0), CallHookPreLaunch, "", reinterpret_cast<PLAIN_ENTRY>(Armed.HookPreLaunch));
}

EFI_STATUS EFIAPI WrapRegionSet(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  return Member(__builtin_return_address(0), CallRegionSetRegion, "",
                reinterpret_cast<REGION_SET_ENTRY>(Armed.RegionSet), X, Y, Width, Height);
}

EFI_STATUS EFIAPI WrapRegionApply() {
  return Member(__builtin_return_address(0), CallRegionApply, "", reinterpret_cast<PLAIN_ENTRY>(Armed.RegionApply));
}

EFI_STATUS EFIAPI WrapRegionFinish() {
  return Member(__builtin_return_address(0), CallRegionFinish, "", reinterpret_cast<PLAIN_ENTRY>(Armed.RegionFinish));
}

// The table's CRC32 after a change, as the firmware keeps it.
VOID UpdateTableCrc(EFI_BOOT_SERVICES *Table) {
  // The checksum is defined over the header and table with its own field as zero, so the old value
  // must be cleared first. It is needed after wrapping and again after restoring, as both change
  // the entries it covers.
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  Armed.Firmware.CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Crc;
}

// The first interface for one of KNOWN_GUIDS, as the loader will find it.
BOOLEAN Locate(UINTN Known, VOID **Interface) {
  return !EFI_ERROR(Starter.BootServices->LocateProtocol(&KNOWN_GUIDS[Known].Guid, nullptr, Interface));
}

// Puts Wrapper in Slot and keeps what was there in Kept, or puts Kept back.
template <typename ENTRY>
VOID SwapEntry(BOOLEAN Wrap, ENTRY &Slot, ENTRY Wrapper, ENTRY &Kept) {
  if (Wrap) {
    // Kept is filled before Slot changes, so a call that comes in between already finds the real
    // entry behind the wrapper. Wrapping and restoring must alternate: wrapping twice would keep
    // the wrapper as its own original, and its next call would never end.
    Kept = Slot;
    Slot = Wrapper;
  } else {
    Slot = Kept;
  }
}

template <typename FUNCTION>
VOID *Entry(FUNCTION Function) {
  return reinterpret_cast<VOID *>(Function);
}

// Every boot-services entry and protocol member wrapped, or put back.
VOID SwapAll(BOOLEAN Wrap) {
  EFI_BOOT_SERVICES *Table = Starter.BootServices;
  EFI_BOOT_SERVICES &Firmware = Armed.Firmware;
  SwapEntry(Wrap, Table->LocateProtocol, WrapLocateProtocol, Firmware.LocateProtocol);
  SwapEntry(Wrap, Table->HandleProtocol, WrapHandleProtocol, Firmware.HandleProtocol);
  SwapEntry(Wrap, Table->AllocatePool, WrapAllocatePool, Firmware.AllocatePool);
  SwapEntry(Wrap, Table->FreePool, WrapFreePool, Firmware.FreePool);
  SwapEntry(Wrap, Table->LoadImage, WrapLoadImage, Firmware.LoadImage);
  SwapEntry(Wrap, Table->UnloadImage, WrapUnloadImage, Firmware.UnloadImage);
  SwapEntry(Wrap, Table->StartImage, WrapStartImage, Firmware.StartImage);
  SwapEntry(Wrap, Table->CreateEventEx, WrapCreateEventEx, Firmware.CreateEventEx);
  SwapEntry(Wrap, Table->SignalEvent, WrapSignalEvent, Firmware.SignalEvent);
  SwapEntry(Wrap, Table->CloseEvent, WrapCloseEvent, Firmware.CloseEvent);
  // Done once, after the last change to the table. The protocols below have no such checksum.
  UpdateTableCrc(Table);

  SwapEntry(Wrap, Armed.TextToPath->ConvertTextToDevicePath, WrapConvertTextToDevicePath, Armed.FirmwareConvert);
  SwapEntry(Wrap, Armed.Console->SetAttribute, WrapSetAttribute, Armed.FirmwareSetAttribute);
  SwapEntry(Wrap, Armed.Console->Reset, WrapConsoleReset, Armed.FirmwareConsoleReset);
  SwapEntry(Wrap, Armed.Console->ClearScreen, WrapClearScreen, Armed.FirmwareClearScreen);
  if (Armed.Pointer != nullptr) {
    SwapEntry(Wrap, Armed.Pointer->Reset, WrapPointerReset, Armed.FirmwarePointerReset);
  }
  SwapEntry(Wrap, Armed.Pcd[PCD_SET8], Entry(WrapPcdSet8), Armed.PcdSet8);
  SwapEntry(Wrap, Armed.Hook[HOOK_PRELAUNCH], Entry(WrapHookPreLaunch), Armed.HookPreLaunch);
  SwapEntry(Wrap, Armed.Region[REGION_SET], Entry(WrapRegionSet), Armed.RegionSet);
  SwapEntry(Wrap, Armed.Region[REGION_APPLY], Entry(WrapRegionApply), Armed.RegionApply);
  SwapEntry(Wrap, Armed.Region[REGION_FINISH], Entry(WrapRegionFinish), Armed.RegionFinish);
}

}  // namespace

// Clears the previous run's record, finds everything to be patched and only then patches. FALSE
// (reported) means that nothing was wrapped and On is still FALSE, so DisarmLoaderCalls is
// harmless afterwards. An earlier arming must be undone first, since the table is copied here as
// the original.
BOOLEAN ArmLoaderCalls(const CHAR8 *Scope, EFI_HANDLE LoaderHandle, const EFI_LOADED_IMAGE_PROTOCOL &Loader,
                       const FAULT_PLAN &Plan) {
  ZeroBytes(&LoaderCalls, sizeof(LoaderCalls));
  ZeroBytes(&Armed, sizeof(Armed));
  CopyInto(&Armed.Firmware, Starter.BootServices, sizeof(Armed.Firmware));
  if (!Locate(KnownDevicePathFromText, reinterpret_cast<VOID **>(&Armed.TextToPath)) ||
      !Locate(KnownPcd, reinterpret_cast<VOID **>(&Armed.Pcd)) ||
      !Locate(KnownHook, reinterpret_cast<VOID **>(&Armed.Hook)) ||
      !Locate(KnownRegion, reinterpret_cast<VOID **>(&Armed.Region))) {
    Fail(Scope);
    Put("the device-path-from-text protocol or a platform stand-in, which the loader calls, is missing");
    EndLine();
    return FALSE;
  }
  // Unlike the protocols above, a missing pointer is no failure: there is simply no reset to wrap.
  if (!Locate(KnownSimplePointer, reinterpret_cast<VOID **>(&Armed.Pointer))) {
    Armed.Pointer = nullptr;
  }
  Armed.Console = Starter.SystemTable->ConOut;
  Armed.Base = reinterpret_cast<UINTN>(Loader.ImageBase);
  Armed.End = Armed.Base + Loader.ImageSize;
  Armed.LoaderHandle = LoaderHandle;
  Armed.LoaderDevice = Loader.DeviceHandle;
  Armed.Plan = Plan;
  SwapAll(TRUE);
  // Set last, once the range, the plan and all kept entries are in place; until then a wrapper
  // that gets called only passes the call on.
  Armed.On = TRUE;
  return TRUE;
}

VOID DisarmLoaderCalls() {
  // Makes a second call, or one after a failed arming, do nothing. Without it SwapAll would write
  // through protocol pointers that may be null.
  if (!Armed.On) {
    return;
  }
  // Cleared before the entries go back, so that wrappers still in place meanwhile neither record
  // nor fail a call.
  Armed.On = FALSE;
  SwapAll(FALSE);
}

// Releases what the loader still holds and reports how much that was. It works from LoaderCalls,
// so it must run before the next arming, and once per run: the items are not marked as released
// here, and a second pass would free them again.
LEFT_BEHIND TidyUpAfterLoader() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  LEFT_BEHIND Left = {0, 0, FALSE};
  for (UINTN Index = 0; Index < LoaderCalls.BufferCount; Index++) {
    // Items whose release the plan refused are included, since the firmware never got them back.
    // If the loader had three buffers, freed one and was refused another, two are freed here and
    // counted.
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
    // Also reached for a payload whose start the plan failed, as PayloadStarted is set only when
    // the start goes to the firmware.
    Left.PayloadImage = TRUE;
  }
  return Left;
}
