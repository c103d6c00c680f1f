// The OVMF test starter: booted from the ESP, it installs the packed test
// volumes, puts recording stand-ins in place of the platform's services,
// launches CorvaneLoader from a volume once per scenario and reports.
#pragma once

#include "Common/ScenarioChannel.h"
#include "Uefi/SystemTable.h"

struct STARTER_GLOBALS {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  UINTN Failures;
  const CHAR8 *Name;  // the image's name in reports; null: "starter"
};
extern STARTER_GLOBALS Starter;

// Starts a report line "FAIL <Scope>: " and counts the failure; the caller
// writes the message and ends the line.
VOID Fail(const CHAR8 *Scope);

VOID ZeroBytes(VOID *Buffer, UINTN Size);
// Size bytes from From to To, which do not overlap (a structure's copy).
VOID CopyInto(VOID *To, const VOID *From, UINTN Size);

// What the loader's platform preparation writes, as the platform defines
// it; written out here, not taken from the loader's headers. The register
// the loader stores its byte to, and its three PCD writes (token, value)
// in the loader's order.
constexpr UINT64 LOADER_MMIO_REGISTER = 0xFE00D5FB;
struct PCD_WRITE {
  UINTN TokenNumber;
  UINT8 Value;
};
constexpr PCD_WRITE EXPECTED_PCD_WRITES[] = {{832, 7}, {831, 4}, {833, 1}};

// ---- Recording stand-ins (StandIns.cpp) ----

struct TRACE_ENTRY {
  TRACE_KIND Kind;
  UINT64 Arguments[4];
  const VOID *Caller;  // the return address of the recorded call, null when not known
};

constexpr UINTN TRACE_CAPACITY = 32;

struct TRACE {
  UINTN Count;
  BOOLEAN Overflowed;
  TRACE_ENTRY Entries[TRACE_CAPACITY];
};

extern TRACE Trace;
extern SCENARIO_CHANNEL_PROTOCOL Channel;

VOID ClearTrace();
// Adds an entry, or marks the trace overflowed when it is full. The
// recorders of the platform's services pass their return address, which
// tells whose call it was; the entries compared with an expected trace
// leave it out.
VOID AppendTrace(TRACE &Into, TRACE_KIND Kind, UINT64 Argument0 = 0, UINT64 Argument1 = 0, UINT64 Argument2 = 0,
                 UINT64 Argument3 = 0, const VOID *Caller = nullptr);

// Installs the pre-launch hook, the screen region service and the scenario
// channel on one new handle, and the starter's member of the ready-to-boot
// group. RemoveStandIns takes all of them away again.
EFI_STATUS InstallStandIns();
VOID RemoveStandIns();

// Called by the starter's member of the ready-to-boot group after it has
// counted and recorded a signal, when set: the one moment between the
// loader's hand-over of the options and its StartImage of the payload.
extern VOID (*ReadyToBootWatcher)();

// Puts the recording PCD stand-in in place of the platform's PCD protocol
// for the run; RestorePcd puts the platform's back (nothing when the swap
// never happened or was already undone).
EFI_STATUS SwapInPcdStandIn();
VOID RestorePcd();

// ---- What the platform preparation touches (PreparationStandIns.cpp) ----

// Puts recorders in place of the SetAttribute, Reset and ClearScreen entries
// of the firmware's ConOut and of the Reset entry of the pointer device the
// loader will find; each adds to the trace and passes the call on.
// RestorePreparation puts the firmware's entries back.
VOID RecordPreparation();
VOID RestorePreparation();
extern BOOLEAN PointerRecorded;     // the firmware has a pointer device, recorded

// Maps a zeroed page of memory at the platform register's page, so that the
// byte the loader stores can be read back (at the console's first call).
// FALSE, said in a FACT line, when the page tables do not allow it here.
// UnmapRegisterPage puts the firmware's mapping back.
BOOLEAN MapRegisterPage();
VOID UnmapRegisterPage();
extern BOOLEAN RegisterPageMapped;
extern BOOLEAN RegisterByteRead;    // read back in the launch since MapRegisterPage

// ---- Test volumes (Volumes.cpp) ----

struct TEST_VOLUME {
  const CHAR16 *FileName;           // on the ESP
  VOID *Base;                       // pages that stay allocated for the boot
  UINTN Size;
  EFI_HANDLE Handle;                // from ProcessFirmwareVolume
  EFI_DEVICE_PATH_PROTOCOL *Path;   // the handle's device path (firmware's)
  BOOLEAN HasLoader;
  EFI_GUID LoaderFile;              // the file whose user-interface name is CorvaneLoader
  BOOLEAN HoldsPayload;
};

// Reads the whole file from the starter's own ESP into new pages; the
// caller keeps them (FreePages of (*Size + 4095) / 4096 pages when done).
EFI_STATUS ReadEspFile(const CHAR16 *FileName, VOID **Base, UINTN *Size);

// Reads the volume file from the starter's own ESP and hands it to the
// firmware through the DXE services' ProcessFirmwareVolume. Reports a
// failure and returns FALSE when any step fails.
BOOLEAN InstallTestVolume(TEST_VOLUME &Volume);

// ---- Device paths (DevicePaths.cpp) ----

// Bytes up to and including the end node; 0 when a node is shorter than
// its header.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Volume's nodes, then an FvFile(File) node and the end node; a pool buffer
// the caller frees with FreePool, or null.
EFI_DEVICE_PATH_PROTOCOL *FileInVolumePath(const EFI_DEVICE_PATH_PROTOCOL *Volume, const EFI_GUID &File);

BOOLEAN BytesEqual(const VOID *First, const VOID *Second, UINTN Size);

// The UEFI text form of the path; raw bytes when the firmware has no
// converter.
VOID PutPath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// ---- Page-table mappings (PageTables.cpp) ----

// The level of the entry that maps an address (1 GiB, 2 MiB or 4 KiB), or
// why there is none.
enum PAGE_SIZE_KIND : UINT32 {
  PageNotExamined = 0,  // five-level paging, not walked
  Page1G = 1,
  Page2M = 2,
  Page4K = 3,
  PageNotPresent = 4,
};

struct PAGE_MAPPING {
  PAGE_SIZE_KIND Size;
  BOOLEAN Writable;   // every level allows writes
  BOOLEAN NoExecute;  // some level forbids instruction fetches
  UINT64 *Entry;      // the entry that maps the address, null when none
};

// How the current page tables map Address: one walk of the four levels.
PAGE_MAPPING FindMapping(UINT64 Address);

// The processor's CR0 (its write-protect bit decides whether supervisor
// code honours read-only pages).
UINT64 ReadCr0();

// Prints how the current page tables map Address and returns whether a
// byte store to it is allowed (present and writable at every level).
BOOLEAN PutMapping(UINT64 Address);

// ---- Loaded images (LoadedImages.cpp) ----

struct EFI_LOADED_IMAGE_PROTOCOL;
using LOADED_IMAGE_MATCH = BOOLEAN (*)(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *Context);

// The first of the firmware's loaded images for which Matches holds, or
// null. Takes and gives back the pool of a handle buffer.
EFI_LOADED_IMAGE_PROTOCOL *FindLoadedImage(LOADED_IMAGE_MATCH Matches, const VOID *Context);

// ---- The loader's image protection (ImageProtection.cpp) ----

// Called from the pre-launch hook stand-in with its return address, which
// lies in the loader's code: reports, on the first call of the boot only,
// how the page tables map each section of the image that holds that
// address (the loader) and of the starter itself, as PROTECTION lines.
// Calls from the starter's own code (the launch-cost run times the hook
// directly) are not the loader's and are passed over.
VOID ReportImageProtection(const VOID *CallerAddress);

// ---- Secure Boot (SecureBootState.cpp) ----

// Reports the firmware's SecureBoot and SetupMode variables as one line:
//   SECUREBOOT on|off|absent setup-mode=on|off|absent
VOID ReportSecureBootState();

// ---- What this starter runs ----

// The title on the starter's first report line, and what it runs once the
// volumes and stand-ins are in place: the scenarios (Scenarios.cpp) in the
// scenario starter, the timing run (LaunchCost/LaunchCost.cpp) in the
// launch-cost starter.
extern const CHAR8 STARTER_TITLE[];
VOID RunStarter(const TEST_VOLUME &Launch, const TEST_VOLUME &NoPayload);
