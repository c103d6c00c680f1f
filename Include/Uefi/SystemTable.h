// The EFI system table, boot services and runtime services (x64 layout).
// Every slot stands at its UEFI offset, also those the loader never calls.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/SimpleTextOutput.h"
#include "Uefi/Status.h"

// Begins the three service tables below. The 8-byte signature and four UINT32 fields fill 24 bytes
// without padding, a multiple of 8, so a pointer member can follow directly.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  // The major version sits in the upper 16 bits and the minor in the lower 16, so revisions
  // compare as plain integers.
  UINT32 Revision;
  // Counts the bytes of the whole table that begins with this header, not just the header's own
  // 24.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so a change to a table slot
  // makes the stored value stale until it is recomputed.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(__builtin_offsetof(EFI_TABLE_HEADER, Revision) == 8);

// Evaluates to 0x00020000. EFI 1.10 reports 0x0001000A, which is smaller, so a less-than test
// against this constant picks out firmware older than UEFI 2.0.
constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;
// The text appears in memory order: x64 stores the low byte first, so 0x49 0x42 0x49 becomes
// "IBI".
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ULL; // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ULL;

// Task priority levels rise with the number. A notify function runs only when its level is above
// the current one, so code that stays at a raised level holds back notifications at or below it.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
// Interrupts are held off at this level, timer ticks included, so work done here must be brief and
// cannot wait for a timer.
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// The EVT values are bit masks for the Type argument of CreateEvent. Timer and runtime flags may
// be ORed with one of the two notify kinds.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_RUNTIME = 0x40000000;
// Queues the notify function when the event is waited on or checked, whereas EVT_NOTIFY_SIGNAL
// queues it when the event is signaled. One event cannot carry both bits.
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Already contains EVT_NOTIFY_SIGNAL: 0x201 is 0x200 plus 1. It is a complete type, to be passed
// as it stands and not combined with other flags.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Also complete in itself: 0x60000202 includes EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL
// (0x200).
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// The fixed UINT32 base keeps the argument at the width firmware expects. The choice decides how
// AllocatePages reads *Memory on entry: ignored, as an upper limit, or as the exact start address.
// MaxAllocateType only bounds the range and is not a request.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };
// TriggerTime counts units of 100 ns, so TimerPeriodic with 10,000,000 fires once a second.
// TimerCancel ignores the time.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// Selects which search arguments count: AllHandles uses neither Protocol nor SearchKey,
// ByRegisterNotify uses SearchKey, and ByProtocol uses Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Walk a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof, because
// firmware may use larger entries. With a returned size of 48, the entry at index 2 starts at byte
// 96, while sizeof would give 80.
struct EFI_MEMORY_DESCRIPTOR {
  // Kept as a plain UINT32 because firmware and loaders may report type values beyond those
  // EFI_MEMORY_TYPE lists. Four bytes of padding follow, which put PhysicalStart at offset 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Pages are 4 KiB whatever page size the processor maps with: 16 pages cover 0x10000 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// OpenProtocolInformation returns a pool array of these, which its caller frees with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// The GUID tells what VendorTable points to, so match it before casting the pointer. Its 16 bytes
// leave the pointer aligned at offset 16, which gives the 24-byte stride of the array.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// These four types stay incomplete here because the signatures and the system table use them only
// through pointers. Code that reads their members needs the full definitions.
struct EFI_TIME;
struct EFI_TIME_CAPABILITIES;
struct EFI_CAPSULE_HEADER;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

using EFI_EVENT_NOTIFY = VOID(EFIAPI *)(EFI_EVENT Event, VOID *Context);

using EFI_RAISE_TPL = EFI_TPL(EFIAPI *)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = VOID(EFIAPI *)(EFI_TPL OldTpl);
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI *)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                 EFI_PHYSICAL_ADDRESS *Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI *)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI *)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                                 UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI *)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI *)(VOID *Buffer);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                               VOID *NotifyContext, EFI_EVENT *Event);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI *)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI *)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                             EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
using EFI_REINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                               VOID *OldInterface, VOID *NewInterface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                               VOID *Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                           VOID **Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                     EFI_HANDLE *Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI *)(const EFI_GUID *Guid, VOID *Table);
using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI *)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                             UINTN SourceSize, EFI_HANDLE *ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
using EFI_EXIT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                       CHAR16 *ExitData);
using EFI_IMAGE_UNLOAD_SERVICE = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN MapKey);
using EFI_GET_NEXT_MONOTONIC_COUNT = EFI_STATUS(EFIAPI *)(UINT64 *Count);
using EFI_STALL = EFI_STATUS(EFIAPI *)(UINTN Microseconds);
using EFI_SET_WATCHDOG_TIMER = EFI_STATUS(EFIAPI *)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                     CHAR16 *WatchdogData);
using EFI_CONNECT_CONTROLLER = EFI_STATUS(EFIAPI *)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                     BOOLEAN Recursive);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS(EFIAPI *)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                        EFI_HANDLE ChildHandle);
using EFI_OPEN_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                                EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                                UINT32 Attributes);
using EFI_CLOSE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                                 EFI_HANDLE ControllerHandle);
using EFI_OPEN_PROTOCOL_INFORMATION = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                            UINTN *EntryCount);
using EFI_PROTOCOLS_PER_HANDLE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                       UINTN *ProtocolBufferCount);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                       VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// Variadic in the UEFI specification: (Handle, Guid, Interface, ..., NULL).
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, ...);
using EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, ...);
using EFI_CALCULATE_CRC32 = EFI_STATUS(EFIAPI *)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
using EFI_COPY_MEM = VOID(EFIAPI *)(VOID *Destination, const VOID *Source, UINTN Length);
using EFI_SET_MEM = VOID(EFIAPI *)(VOID *Buffer, UINTN Size, UINT8 Value);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI *)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                  const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                  EFI_EVENT *Event);

// Calls go through a slot's position, not its name: slot n, counted from 0, lies at 24 + 8 * n.
// Adding, removing or reordering a member would send later calls to the wrong firmware function.
// The table may be used only until ExitBootServices succeeds.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Returns the previous level, which the caller hands to RestoreTPL. The new level must not be
  // lower than the current one.
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed size in MemoryMapSize.
  // Allocating that buffer can itself lengthen the map, so leave room for extra descriptors.
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds its place at offset 160. Without it RegisterProtocolNotify and the slots after it would
  // move down by 8 bytes.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // With a null SourceBuffer and size 0, as LoadAndStartPayload passes them, the firmware finds
  // the image through DevicePath. An error of EFI_SECURITY_VIOLATION can still deliver a handle,
  // which then has to be unloaded.
  EFI_IMAGE_LOAD LoadImage;
  // Returns once the started image returns or calls Exit, and passes on that image's status. Any
  // ExitData is a pool buffer that the caller frees.
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD_SERVICE UnloadImage;
  // MapKey must come from the latest GetMemoryMap. An allocation in between makes it stale; the
  // call then fails and the map has to be fetched again.
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  // Timeout is in seconds, unlike the microseconds of Stall, and 0 turns the watchdog off.
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  // Allocates the handle array itself, and the caller frees it with FreePool. LocateHandle instead
  // fills a buffer the caller supplies.
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  // The closing null must be pointer-sized, so pass nullptr cast to VOID *: a plain 0 is a 32-bit
  // int in a variadic call.
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  // Size comes before Value, the reverse of memset. Swapped arguments still compile, since both
  // are integers.
  EFI_SET_MEM SetMem;
  // UEFI 2.0 added this slot. An EFI 1.10 table ends before it, so compare the system table's
  // revision with EFI_2_00_SYSTEM_TABLE_REVISION before reading the pointer.
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// The offset checks turn a misplaced slot into a build error instead of a wrong firmware call at
// run time. The first slot must follow the 24-byte header directly.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
// Five slots come before this one: 24 + 5 * 8 = 64.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
// HandleProtocol is at 152, so 176 holds only while both Reserved and RegisterProtocolNotify stand
// between them.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == 208);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == 224);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
// The header plus 44 pointers: 24 + 44 * 8 = 376. This also catches a slot appended after
// CreateEventEx, which the offset checks would miss.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

using EFI_GET_TIME = EFI_STATUS(EFIAPI *)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
using EFI_SET_TIME = EFI_STATUS(EFIAPI *)(EFI_TIME *Time);
using EFI_GET_WAKEUP_TIME = EFI_STATUS(EFIAPI *)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
using EFI_SET_WAKEUP_TIME = EFI_STATUS(EFIAPI *)(BOOLEAN Enable, EFI_TIME *Time);
using EFI_SET_VIRTUAL_ADDRESS_MAP = EFI_STATUS(EFIAPI *)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                          UINT32 DescriptorVersion,
                                                          EFI_MEMORY_DESCRIPTOR *VirtualMap);
using EFI_CONVERT_POINTER = EFI_STATUS(EFIAPI *)(UINTN DebugDisposition, VOID **Address);
using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI *)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                               UINT32 *Attributes, UINTN *DataSize, VOID *Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS(EFIAPI *)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                         EFI_GUID *VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS(EFIAPI *)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                               UINT32 Attributes, UINTN DataSize, VOID *Data);
using EFI_GET_NEXT_HIGH_MONO_COUNT = EFI_STATUS(EFIAPI *)(UINT32 *HighCount);
using EFI_RESET_SYSTEM = VOID(EFIAPI *)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                         VOID *ResetData);
using EFI_UPDATE_CAPSULE = EFI_STATUS(EFIAPI *)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                 EFI_PHYSICAL_ADDRESS ScatterGatherList);
using EFI_QUERY_CAPSULE_CAPABILITIES = EFI_STATUS(EFIAPI *)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                             UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                             EFI_RESET_TYPE *ResetType);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS(EFIAPI *)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                      UINT64 *RemainingVariableStorageSize,
                                                      UINT64 *MaximumVariableSize);

// Unlike the boot services, these stay callable after ExitBootServices. The same position rule
// holds for the slots.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  // Takes the memory map with VirtualStart filled in for the runtime regions. It works once, after
  // ExitBootServices, and later runtime calls use the new addresses.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  // DataSize goes in as the buffer's capacity and comes back as the data's length, or as the
  // needed length with EFI_BUFFER_TOO_SMALL.
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  // Without the append attribute, a DataSize of 0 deletes the variable instead of storing an empty
  // one.
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  // Does not return to its caller, so finish any cleanup first.
  EFI_RESET_SYSTEM ResetSystem;
  // This slot and the two after it arrived with UEFI 2.0, so older firmware has a shorter table
  // and the revision must be checked before they are used.
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
// The header plus 14 pointers: 24 + 14 * 8 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// The root from which LoaderEntryPoint takes the boot services. ExitBootServices ends the use of
// the console members and BootServices, while RuntimeServices stays usable.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow this UINT32 at offset 32, so ConsoleInHandle starts at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  // Runtime services come before boot services, at 88 and 96. Both are pointers, so the separate
  // offset checks are what would expose a swap.
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Gives the number of entries in the ConfigurationTable array, which has no end marker to rely
  // on.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, Hdr.Revision) == 8);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
// Counts on from ConsoleInHandle at 40: three 8-byte members reach 64. The total therefore also
// confirms the padding after FirmwareRevision.
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
// ConfigurationTable at 112 plus its 8 bytes gives 120, with no tail padding.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
