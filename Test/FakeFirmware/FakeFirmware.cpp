// The fake firmware's tables, its handle database and the thunks through
// which the loader reaches it with the UEFI calling convention.
#include "FakeFirmware.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "FakePlatform.h"
#include "Platform/Pcd.h"
#include "Uefi/EventGroups.h"

namespace Fake {
namespace {

// The UEFI service signatures carry no object pointer, so the thunks find their instance here. The
// constructor sets it and the destructor clears it.
FakeFirmware *ActiveInstance = nullptr;

EFI_STATUS EFIAPI ThunkAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return FakeFirmware::Active().AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI ThunkFreePool(VOID *Buffer) { return FakeFirmware::Active().FreePool(Buffer); }
EFI_STATUS EFIAPI ThunkLocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  return FakeFirmware::Active().LocateProtocol(Guid, Interface);
}
EFI_STATUS EFIAPI ThunkHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  return FakeFirmware::Active().HandleProtocol(Handle, Guid, Interface);
}
EFI_STATUS EFIAPI ThunkLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Guid, VOID *,
                                          UINTN *Count, EFI_HANDLE **Buffer) {
  return FakeFirmware::Active().LocateHandleBuffer(SearchType, Guid, Count, Buffer);
}
EFI_STATUS EFIAPI ThunkReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Old, VOID *New) {
  return FakeFirmware::Active().ReinstallProtocolInterface(Handle, Guid, Old, New);
}
EFI_STATUS EFIAPI ThunkLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                 VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  return FakeFirmware::Active().LoadImage(BootPolicy, Parent, Path, Source, SourceSize, ImageHandle);
}
EFI_STATUS EFIAPI ThunkStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  return FakeFirmware::Active().StartImage(ImageHandle, ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI ThunkUnloadImage(EFI_HANDLE ImageHandle) { return FakeFirmware::Active().UnloadImage(ImageHandle); }
EFI_STATUS EFIAPI ThunkCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                     const EFI_GUID *Group, EFI_EVENT *Event) {
  return FakeFirmware::Active().CreateEventEx(Type, Tpl, Notify, Context, Group, Event);
}
EFI_STATUS EFIAPI ThunkCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   EFI_EVENT *Event) {
  return FakeFirmware::Active().CreateEventEx(Type, Tpl, Notify, Context, nullptr, Event);
}
EFI_STATUS EFIAPI ThunkSignalEvent(EFI_EVENT Event) { return FakeFirmware::Active().SignalEvent(Event); }
EFI_STATUS EFIAPI ThunkCloseEvent(EFI_EVENT Event) { return FakeFirmware::Active().CloseEvent(Event); }
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ThunkConvertTextToDevicePath(const CHAR16 *Text) {
  return FakeFirmware::Active().ConvertTextToDevicePath(Text);
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ThunkConvertTextToDeviceNode(const CHAR16 *) {
  FakeFirmware::Active().Fault("ConvertTextToDeviceNode is not modelled");
  return nullptr;
}

struct NamedGuid {
  const EFI_GUID *Guid;
  const char *Name;
};

// These names appear in the trace and are the Detail that named faults are matched against, so
// renaming an entry also changes which injections fire.
const NamedGuid KnownGuids[] = {
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
    {&EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
    {&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "DevicePathFromText"},
    {&EFI_SIMPLE_POINTER_PROTOCOL_GUID, "SimplePointer"},
    {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "GraphicsOutput"},
    {&PCD_PROTOCOL_GUID, "Pcd"},
    {&PRELAUNCH_HOOK_PROTOCOL_GUID, "PrelaunchHook"},
    {&SCREEN_REGION_PROTOCOL_GUID, "ScreenRegion"},
    {&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "SimpleTextOutput"},
    {&EFI_EVENT_GROUP_READY_TO_BOOT, "ReadyToBoot"},
};

}  // namespace

// Without an instance there is no Faults list to write to, so the message goes to stderr and the
// process stops.
FakeFirmware &FakeFirmware::Active() {
  if (ActiveInstance == nullptr) {
    std::fprintf(stderr, "fake firmware called with none active\n");
    std::abort();
  }
  return *ActiveInstance;
}

FakeFirmware::FakeFirmware() {
  if (ActiveInstance != nullptr) {
    throw std::logic_error("one fake firmware at a time");
  }
  ActiveInstance = this;

  Boot.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2 << 16) | 70, sizeof(Boot), 0, 0};
  Boot.AllocatePool = ThunkAllocatePool;
  Boot.FreePool = ThunkFreePool;
  Boot.CreateEvent = ThunkCreateEvent;
  Boot.CreateEventEx = ThunkCreateEventEx;
  Boot.SignalEvent = ThunkSignalEvent;
  Boot.CloseEvent = ThunkCloseEvent;
  Boot.HandleProtocol = ThunkHandleProtocol;
  Boot.LocateProtocol = ThunkLocateProtocol;
  Boot.LocateHandleBuffer = ThunkLocateHandleBuffer;
  Boot.ReinstallProtocolInterface = ThunkReinstallProtocolInterface;
  Boot.LoadImage = ThunkLoadImage;
  Boot.StartImage = ThunkStartImage;
  Boot.UnloadImage = ThunkUnloadImage;

  Runtime.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2 << 16) | 70, sizeof(Runtime), 0, 0};

  Devices = std::make_unique<Platform>(*this);
  System.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2 << 16) | 70, sizeof(System), 0, 0};
  System.ConOut = &Devices->Console;
  System.ConsoleOutHandle = InstallProtocol(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &Devices->Console);
  System.RuntimeServices = &Runtime;
  System.BootServices = &Boot;

  TextConverter.ConvertTextToDeviceNode = ThunkConvertTextToDeviceNode;
  TextConverter.ConvertTextToDevicePath = ThunkConvertTextToDevicePath;
  ConverterHandle = InstallProtocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &TextConverter);
}

FakeFirmware::~FakeFirmware() { ActiveInstance = nullptr; }

// --- handle database ------------------------------------------------------

FakeFirmware::Handle *FakeFirmware::Find(EFI_HANDLE Wanted) const {
  // A handle is the address of its list element, so null, poisoned or foreign values simply match
  // nothing. The wanted pointer is never dereferenced.
  for (const Handle &Candidate : Handles) {
    if (&Candidate == Wanted) {
      return const_cast<Handle *>(&Candidate);
    }
  }
  return nullptr;
}

bool FakeFirmware::HasHandle(EFI_HANDLE Wanted) const { return Find(Wanted) != nullptr; }

// Null means either an unknown handle or a handle without this protocol; HandleProtocol calls
// HasHandle first to tell the two apart.
VOID *FakeFirmware::InterfaceOn(EFI_HANDLE Target, const EFI_GUID &Guid) const {
  const Handle *Owner = Find(Target);
  if (Owner == nullptr) {
    return nullptr;
  }
  for (const auto &[InterfaceGuid, Found] : Owner->Interfaces) {
    if (GuidEquals(InterfaceGuid, Guid)) {
      return Found;
    }
  }
  return nullptr;
}

// A Target that is not in the database, not just a null one, also gets a new handle, so callers
// must go on with the returned value.
EFI_HANDLE FakeFirmware::InstallProtocol(EFI_HANDLE Target, const EFI_GUID &Guid, VOID *Interface) {
  Handle *Owner = Find(Target);
  if (Owner == nullptr) {
    // Handles is a list so that growing it leaves the addresses already given out valid.
    Handles.push_back(Handle{});
    Owner = &Handles.back();
  }
  Owner->Interfaces.emplace_back(Guid, Interface);
  // The interface is entered twice: under its handle for HandleProtocol, and in this global list,
  // whose order decides what LocateProtocol finds. Both entries must be added and removed
  // together.
  Installed.push_back({Owner, Guid, Interface});
  return Owner;
}

void FakeFirmware::UninstallProtocol(EFI_HANDLE Target, const EFI_GUID &Guid) {
  Handle *Owner = Find(Target);
  if (Owner == nullptr) {
    return;
  }
  // Removes one entry. If the GUID was installed twice on this handle, the earlier goes here and
  // in Installed alike, since both lists grow in the same order.
  for (auto It = Owner->Interfaces.begin(); It != Owner->Interfaces.end(); ++It) {
    if (GuidEquals(It->first, Guid)) {
      Owner->Interfaces.erase(It);
      break;
    }
  }
  for (auto It = Installed.begin(); It != Installed.end(); ++It) {
    // The owner has to match as well, because other handles may carry the same protocol.
    if (It->Owner == Owner && GuidEquals(It->Guid, Guid)) {
      Installed.erase(It);
      break;
    }
  }
}

void FakeFirmware::RemoveHandle(EFI_HANDLE Target) {
  Handle *Owner = Find(Target);
  if (Owner == nullptr) {
    return;
  }
  // Installed holds raw owner pointers. An entry left behind would let LocateProtocol return the
  // interface of an image that has been unloaded.
  std::erase_if(Installed, [Owner](const InstalledInterface &Entry) { return Entry.Owner == Owner; });
  Handles.remove_if([Owner](const Handle &Candidate) { return &Candidate == Owner; });
}

// LocateProtocol then answers EFI_NOT_FOUND for the converter, unless another one has been
// installed.
void FakeFirmware::RemoveTextConverter() { UninstallProtocol(ConverterHandle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID); }

std::optional<EFI_STATUS> FakeFirmware::Fallible(const std::string &Service, const std::string &Detail,
                                                 const std::string &Subject) {
  // Taken before the push, so the first call has index 0.
  const UINTN Index = FallibleCalls.size();
  // The call is recorded whether or not it will fail, so a run without faults yields the list of
  // indices to inject at.
  FallibleCalls.push_back({Service, Detail, Subject, CurrentService});
  std::optional<EFI_STATUS> Injected;
  if (auto Chosen = Injections.find(Index); Chosen != Injections.end()) {
    Injected = Chosen->second;
  }
  // Checked after the indexed injections, so when both choose the same call the named status wins.
  if (NamedInjection && NamedInjection->Service == Service && NamedInjection->Detail == Detail) {
    UINTN Matches = 0;
    // The call just pushed is counted too, which makes Matches 1-based: Occurrence 2 fires on the
    // second matching call, and Occurrence 0 on none.
    for (const FallibleCall &Earlier : FallibleCalls) {
      Matches += Earlier.Service == Service && Earlier.Detail == Detail ? 1 : 0;
    }
    if (Matches == NamedInjection->Occurrence) {
      Injected = NamedInjection->Status;
    }
  }
  if (Injected) {
    Record("  (fault injected: " + StatusName(*Injected) + ")");
  }
  return Injected;
}

EFI_STATUS FakeFirmware::LocateProtocol(const EFI_GUID *Guid, VOID **Interface) {
  Record("LocateProtocol " + (Guid != nullptr ? GuidName(*Guid) : std::string("null")));
  // Null arguments are the caller's misuse: they go to Faults and take up no fault-injection
  // index.
  if (Guid == nullptr || Interface == nullptr) {
    Fault("LocateProtocol with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  *Interface = Poison<VOID *>();
  // The output is already poisoned here, so an injected failure and the EFI_NOT_FOUND below both
  // leave POISON behind.
  if (auto Injected = Fallible("LocateProtocol", GuidName(*Guid), GuidName(*Guid))) {
    return *Injected;
  }
  for (const InstalledInterface &Entry : Installed) {
    if (GuidEquals(Entry.Guid, *Guid)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE Target, const EFI_GUID *Guid, VOID **Interface) {
  Record("HandleProtocol " + (Guid != nullptr ? GuidName(*Guid) : std::string("null")));
  if (Guid == nullptr || Interface == nullptr) {
    Fault("HandleProtocol with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  *Interface = Poison<VOID *>();
  // Detail is the protocol alone while Subject adds the handle's role, as in "LoadedImage on
  // Loader". The injection comes before the handle check, so it also applies to calls on unknown
  // handles.
  if (auto Injected = Fallible("HandleProtocol", GuidName(*Guid), GuidName(*Guid) + " on " + HandleRole(Target))) {
    return *Injected;
  }
  if (!HasHandle(Target)) {
    return EFI_INVALID_PARAMETER;
  }
  // An interface that was installed as a null pointer cannot be told from a missing one and also
  // gives EFI_UNSUPPORTED.
  VOID *Found = InterfaceOn(Target, *Guid);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

// The handles that have Guid, in install order, in a pool buffer the
// caller frees.
EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Guid, UINTN *Count,
                                            EFI_HANDLE **Buffer) {
  Record("LocateHandleBuffer " + (Guid != nullptr ? GuidName(*Guid) : std::string("null")));
  if (SearchType != ByProtocol || Guid == nullptr || Count == nullptr || Buffer == nullptr) {
    Fault("LocateHandleBuffer other than by a protocol, or with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Buffer = Poison<EFI_HANDLE *>();
  if (auto Injected = Fallible("LocateHandleBuffer", GuidName(*Guid), GuidName(*Guid))) {
    return *Injected;
  }
  std::vector<EFI_HANDLE> Found;
  for (const InstalledInterface &Entry : Installed) {
    if (GuidEquals(Entry.Guid, *Guid)) {
      Found.push_back(Entry.Owner);
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  VOID *Storage = nullptr;
  {
    WithinService Within(*this, "LocateHandleBuffer");
    const EFI_STATUS Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Storage);
    if (EFI_ERROR(Status)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  std::copy(Found.begin(), Found.end(), static_cast<EFI_HANDLE *>(Storage));
  *Count = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Storage);
  return EFI_SUCCESS;
}

// Old replaced by New in its place: LocateProtocol finds New from then on.
EFI_STATUS FakeFirmware::ReinstallProtocolInterface(EFI_HANDLE Target, const EFI_GUID *Guid, VOID *Old, VOID *New) {
  Record("ReinstallProtocolInterface " + (Guid != nullptr ? GuidName(*Guid) : std::string("null")));
  if (Guid == nullptr || !HasHandle(Target)) {
    Fault("ReinstallProtocolInterface without a handle or a protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (auto Injected = Fallible("ReinstallProtocolInterface", GuidName(*Guid), GuidName(*Guid))) {
    return *Injected;
  }
  Handle *Owner = Find(Target);
  for (auto &[InterfaceGuid, Interface] : Owner->Interfaces) {
    if (GuidEquals(InterfaceGuid, *Guid) && Interface == Old) {
      Interface = New;
      for (InstalledInterface &Entry : Installed) {
        if (Entry.Owner == Owner && GuidEquals(Entry.Guid, *Guid)) {
          Entry.Interface = New;
        }
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::vector<EFI_STATUS> FakeFirmware::FailureStatuses(const std::string &Service) {
  static const std::map<std::string, std::vector<EFI_STATUS>> Table = {
      {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"HandleProtocol", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"ConvertTextToDevicePath", {EFI_OUT_OF_RESOURCES}},
      {"LoadImage",
       {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
        EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION}},
      {"StartImage", {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION}},
      {"UnloadImage", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
      {"FreePool", {EFI_INVALID_PARAMETER}},
      {"LocateHandleBuffer", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"ReinstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {"CreateEventEx", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      // The firmware's answer to an event it does not know.
      {"SignalEvent", {EFI_INVALID_PARAMETER}},
      {"CloseEvent", {EFI_INVALID_PARAMETER}},
      {"ConOut.SetAttribute", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
      {"ConOut.Reset", {EFI_DEVICE_ERROR}},
      {"ConOut.ClearScreen", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
      {"Pointer.Reset", {EFI_DEVICE_ERROR}},
      // The PCD database refuses a token it does not hold or of another size.
      {"Pcd.Set8", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      // The platform protocols' statuses are the platform's own.
      {"Hook.PreLaunch", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
      {"Region.SetRegion", {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}},
      {"Region.Apply", {EFI_DEVICE_ERROR}},
      {"Region.Finish", {EFI_DEVICE_ERROR}},
  };
  auto It = Table.find(Service);
  return It == Table.end() ? std::vector<EFI_STATUS>{} : It->second;
}

// --- names ----------------------------------------------------------------

std::string GuidName(const EFI_GUID &Guid) {
  for (const NamedGuid &Known : KnownGuids) {
    if (GuidEquals(*Known.Guid, Guid)) {
      return Known.Name;
    }
  }
  // The text form takes 36 characters and a terminator. Data4 is split after its second byte,
  // giving groups of 8, 4, 4, 4 and 12 digits.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  static const std::map<EFI_STATUS, const char *> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
  };
  auto It = Names.find(Status);
  if (It != Names.end()) {
    return It->second;
  }
  // Statuses outside the table are printed as 16 hex digits, 18 characters with the prefix. The
  // cast makes the argument fit the ll format whatever type EFI_STATUS is.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%016llX", static_cast<unsigned long long>(Status));
  return Text;
}

std::string Hex(const Bytes &Data) {
  std::string Text;
  // Room for a space, two digits and the terminator. The bytes 04 06 become "04 06", with no space
  // in front; empty data gives an empty string.
  char Byte[4];
  for (UINT8 Value : Data) {
    std::snprintf(Byte, sizeof(Byte), Text.empty() ? "%02X" : " %02X", Value);
    Text += Byte;
  }
  return Text;
}

// Walks the nodes by their own lengths. There is no size to stop at, so Path must lead to an end
// node or to a node with a too short length.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return {};
  }
  const auto *Start = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *Node = Start;
  while (true) {
    // The length is little-endian in bytes 2 and 3 and includes the 4-byte header: 14 00 means 20
    // bytes.
    const UINTN Length = Node[2] | (Node[3] << 8);
    const bool End = Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // A length below 4 cannot be a whole node, and 0 would keep the walk in place for ever. The
    // copy stops after this node's header.
    if (Length < END_DEVICE_PATH_LENGTH) {
      return Bytes(Start, Node + END_DEVICE_PATH_LENGTH);
    }
    // Stepping before the test for the end keeps the end node in the copy: a 20-byte file node and
    // a 4-byte end node give 24 bytes.
    Node += Length;
    if (End) {
      return Bytes(Start, Node);
    }
  }
}

}  // namespace Fake
