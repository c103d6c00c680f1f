// A small model of UEFI firmware for host tests: a handle database, a pool
// with exact accounting, firmware volumes and images, event groups, and the
// platform devices the loader touches. Tests state the world, run the
// loader against it, and read what happened.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Pcd.h"
#include "Platform/PlatformHooks.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"
#include "Uefi/SystemTable.h"

namespace Fake {

using Bytes = std::vector<UINT8>;

// What a failed call leaves in its output parameters: a non-canonical
// address, so a caller that uses it anyway faults at once.
constexpr UINTN POISON = 0xAFAFAFAFAFAFAFAFull;
template <typename POINTER>
POINTER Poison() {
  return reinterpret_cast<POINTER>(POISON);
}

// A firmware or platform call that returns a status, in the order a run
// made them. Its index is a fault-injection point.
struct FallibleCall {
  std::string Service;  // "LocateProtocol", "AllocatePool", "ConOut.Reset", "Pcd.Set8", ...
  std::string Detail;   // protocol name, size, token, ...
  // What the call is made on, as the fault-outcome table names it: the
  // protocol, "<protocol> on <Loader|Payload|Volume>", the token, the
  // service a freed buffer came from; empty for calls on nothing in
  // particular.
  std::string Subject;
  // The firmware service that made this call itself (the converter's own
  // pool, the payload's calls while StartImage runs it); empty for calls
  // the loader made.
  std::string Within;
};

// What a started image saw while it ran.
struct ImageView {
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE ParentHandle = nullptr;
  EFI_HANDLE DeviceHandle = nullptr;
  UINT32 LoadOptionsSize = 0;
  VOID *LoadOptions = nullptr;
  Bytes Options;  // the LoadOptionsSize bytes at LoadOptions, read as the image reads them
  Bytes FilePath;
  UINTN ReadyToBootSignals = 0;
  std::vector<std::string> TraceBefore;  // the trace up to its start
};

// A file of a firmware volume that LoadImage can load.
struct ImageFile {
  EFI_GUID Name;
  EFI_STATUS LoadStatus = EFI_SUCCESS;  // EFI_LOAD_ERROR (corrupt), EFI_SECURITY_VIOLATION, ...
  EFI_STATUS ExitStatus = EFI_SUCCESS;  // what the image returns from its entry point
  std::u16string ExitData;              // handed back through StartImage when not empty
};

struct Allocation {
  EFI_MEMORY_TYPE Type;
  UINTN Size;
  std::string Origin;  // the firmware service that allocated it, or "AllocatePool" for a caller's own
  bool Freed = false;
};

struct EventRecord {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  std::optional<EFI_GUID> Group;
};

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The one instance the EFIAPI service functions work on.
  static FakeFirmware &Active();

  EFI_SYSTEM_TABLE *SystemTable() { return &System; }
  EFI_BOOT_SERVICES *BootServices() { return &Boot; }

  // --- the world --------------------------------------------------------
  // Installs Interface on Handle (a new handle when null); returns the handle.
  EFI_HANDLE InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface);
  void UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
  bool HasHandle(EFI_HANDLE Handle) const;

  // A firmware volume: a handle whose device path is Path, holding Files.
  EFI_HANDLE AddVolume(const Bytes &Path, std::vector<ImageFile> Files);
  // The loader's own image, loaded from DeviceHandle with these options.
  EFI_HANDLE AddLoaderImage(EFI_HANDLE DeviceHandle, UINT32 LoadOptionsSize, VOID *LoadOptions);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Image);

  void RemoveTextConverter();
  bool ConverterYieldsNull = false;

  void InstallPcd();
  std::map<UINTN, UINT8> PcdValues;
  // A PCD database as the platform's PCD driver keeps one: its dynamic
  // PCDs by local token number, each of its size, a DynamicEx one also
  // found by its token space and number. InstallPcdDatabase puts the PCD
  // protocol of this database (Get8, GetSize, Set8 and their Ex forms; every
  // other entry a trap) on a handle of its own and returns the handle.
  struct PcdToken {
    UINTN Size = 1;
    UINT64 Value = 0;
    std::optional<EFI_GUID> TokenSpace;  // DynamicEx: its token space and number there
    UINTN ExTokenNumber = 0;
  };
  std::map<UINTN, PcdToken> PcdDatabase;
  EFI_HANDLE InstallPcdDatabase();
  void AddPointerDevices(UINTN Count);
  void InstallGraphics(UINT32 Horizontal, UINT32 Vertical);
  // A mode of Horizontal by Vertical visible pixels whose rows are
  // PixelsPerScanLine pixels apart in the frame buffer (Horizontal when 0).
  void SetResolution(UINT32 Horizontal, UINT32 Vertical, UINT32 PixelsPerScanLine = 0);
  void InstallPrelaunchHook();
  void InstallScreenRegion();
  // A firmware member of an event group whose notification writes Name to
  // the trace.
  void AddGroupMember(const EFI_GUID &Group, EFI_TPL Tpl, const std::string &Name);
  void SetRevision(UINT32 Revision) { System.Hdr.Revision = Revision; }

  // Runs at the end of every successful LoadImage, as a platform event would.
  std::function<void()> OnImageLoaded;

  // --- faults -----------------------------------------------------------
  // Makes fallible call number CallIndex (0-based, in FallibleCalls order)
  // fail with Status instead of doing its work; several calls may be made
  // to fail. A failed call leaves POISON in its output parameters, which the
  // UEFI specification leaves undefined.
  void InjectFault(UINTN CallIndex, EFI_STATUS Status) { Injections[CallIndex] = Status; }
  // Makes the Occurrence-th call (1-based) of Service with Detail fail.
  void InjectFault(const std::string &Service, const std::string &Detail, UINTN Occurrence, EFI_STATUS Status) {
    NamedInjection = {Service, Detail, Occurrence, Status};
  }
  // The status a successful AllocatePool returns (a warning, say).
  EFI_STATUS PoolSuccessStatus = EFI_SUCCESS;
  // Statuses the UEFI specification allows the service to return on failure.
  static std::vector<EFI_STATUS> FailureStatuses(const std::string &Service);

  // --- what happened ----------------------------------------------------
  std::vector<std::string> Trace;
  std::vector<FallibleCall> FallibleCalls;
  std::vector<ImageView> StartedImages;
  std::vector<std::string> Faults;  // misuse: foreign or double free, bad handles, trap entries called
  std::map<UINTN, UINT8> MmioWrites;
  UINTN GroupSignals(const EFI_GUID &Group) const;

  UINTN OutstandingAllocations() const;
  UINTN OutstandingBytes() const;
  UINTN OpenEvents() const;
  UINTN LoadedImageCount() const;  // loaded images other than the loader, not yet unloaded
  Bytes LastLoadImagePath;         // the bytes of the path LoadImage was last given
  EFI_STATUS LastLoadImageStatus = EFI_SUCCESS;  // and what it returned
  const std::map<const VOID *, Allocation> &Allocations() const { return Pool; }

  // --- used by the service functions ------------------------------------
  void Record(const std::string &Line) { Trace.push_back(Line); }
  // Registers a fallible call; an injected status when this call is the
  // chosen one, otherwise nullopt.
  std::optional<EFI_STATUS> Fallible(const std::string &Service, const std::string &Detail,
                                     const std::string &Subject = "");
  // "Loader", "Payload" (any other image), "Volume" or "Handle".
  std::string HandleRole(EFI_HANDLE Handle) const;
  void Fault(const std::string &What) { Faults.push_back(What); }

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Guid, VOID **Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Guid, UINTN *Count,
                                EFI_HANDLE **Buffer);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Old, VOID *New);
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                       UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                           const EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *Text);
  EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, ImageView &View);

  struct Platform;  // console, PCD, pointer devices, graphics, hooks
  std::unique_ptr<Platform> Devices;

 private:
  struct Handle {
    std::vector<std::pair<EFI_GUID, VOID *>> Interfaces;
  };
  struct InstalledInterface {
    Handle *Owner;
    EFI_GUID Guid;
    VOID *Interface;
  };
  struct Volume {
    EFI_HANDLE Handle;
    Bytes Path;  // storage of the handle's device path interface
    std::vector<ImageFile> Files;
  };
  struct Image {
    EFI_LOADED_IMAGE_PROTOCOL Protocol;
    Bytes FilePath;
    ImageFile File;
    bool IsLoader = false;
    bool Started = false;
    bool StartAllowed = true;
  };

  // While it lives, the fallible calls the firmware makes itself are
  // recorded as made within Service.
  struct WithinService {
    WithinService(FakeFirmware &Owner, const char *Service)
        : Firmware(Owner), Outer(std::exchange(Owner.CurrentService, Service)) {}
    ~WithinService() { Firmware.CurrentService = Outer; }
    FakeFirmware &Firmware;
    std::string Outer;
  };
  std::string CurrentService;

  Handle *Find(EFI_HANDLE Handle) const;
  // The interface installed on Target for Guid, or null; records nothing.
  VOID *InterfaceOn(EFI_HANDLE Target, const EFI_GUID &Guid) const;
  std::list<EventRecord>::iterator FindEvent(EFI_EVENT Event, const char *Service);
  Image *FindImage(EFI_HANDLE Handle);
  EFI_STATUS LoadFromVolume(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, EFI_HANDLE *ImageHandle);
  const Image *FindImage(EFI_HANDLE Handle) const;
  void RemoveHandle(EFI_HANDLE Handle);

  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};

  std::list<Handle> Handles;
  std::vector<InstalledInterface> Installed;  // install order: LocateProtocol takes the first

  std::map<const VOID *, Allocation> Pool;
  std::vector<std::unique_ptr<UINT8[]>> PoolStorage;  // freed memory stays reserved: a double free is seen

  std::vector<Volume> Volumes;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> Images;

  std::list<EventRecord> Events;  // an event is the address of its record
  std::map<std::string, UINTN> SignalsByGroup;
  UINTN FirmwareEvents = 0;  // group members the world created itself
  std::list<std::string> MemberNames;

  std::map<UINTN, EFI_STATUS> Injections;
  struct NamedFault {
    std::string Service;
    std::string Detail;
    UINTN Occurrence;
    EFI_STATUS Status;
  };
  std::optional<NamedFault> NamedInjection;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL TextConverter{};
  EFI_HANDLE ConverterHandle = nullptr;

};

// Readable names and byte helpers for traces and messages.
std::string GuidName(const EFI_GUID &Guid);
std::string StatusName(EFI_STATUS Status);
std::string Hex(const Bytes &Data);
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);  // up to and including the end node; empty for null

}  // namespace Fake
