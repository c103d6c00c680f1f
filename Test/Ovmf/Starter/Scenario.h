// What the starter's scenario files share: one scenario, one launch of the
// loader and what came back, the world the checks compare against.
#pragma once

#include "Starter.h"

struct SCENARIO {
  const CHAR8 *Name;
  const CHAR8 *Summary;
  BOOLEAN FromNoPayloadVolume;
  BOOLEAN RefusePayload;       // the firmware's image verification refuses the payload (Refusal.cpp)
  BOOLEAN GiveOptions;         // FALSE: a load-options size of 0 with a non-null pointer
  EFI_STATUS PayloadStatus;
  BOOLEAN CheckRegister;
  BOOLEAN PrintAccount;
};

// One launch: what the starter gave and what came back.
struct LAUNCH {
  EFI_DEVICE_PATH_PROTOCOL *LoaderPath;  // pool, freed after the launch
  EFI_HANDLE LoaderHandle;
  CHAR16 *Options;                       // pool, freed after the launch
  UINT32 OptionsSize;                    // as given to the loader
  VOID *FirmwareOptions;                 // what LoadImage left in the loader's image
  UINT32 FirmwareOptionsSize;
  UINT32 CountAtStart;
  UINT32 CountAfter;
  EFI_STATUS Status;
};

struct WORLD {
  const TEST_VOLUME *Launch;
  const TEST_VOLUME *NoPayload;
  UINT32 Width;
  UINT32 Height;
};

// Loads CorvaneLoader from Volume (Run.LoaderPath and Run.LoaderHandle);
// its loaded image, or null when that failed (reported under Scope).
struct EFI_LOADED_IMAGE_PROTOCOL *LoadLoader(const TEST_VOLUME &Volume, const CHAR8 *Scope, LAUNCH &Run);

// ---- Launches (Scenarios.cpp) ----

// Loads the loader from Volume, sets its load options as the scenario says
// (Run.Options and Run.OptionsSize when the caller set them, a pool buffer
// that EndLaunch frees; else "corvane-test scenario=<Name>"), starts it and records what came back in
// Run. FALSE when the loader could not even be loaded (reported). The
// caller releases Run's buffers with EndLaunch, in either case.
BOOLEAN Launch(const SCENARIO &Scenario, const TEST_VOLUME &Volume, LAUNCH &Run);
VOID EndLaunch(LAUNCH &Run);
// Called by Launch when set, once the loader is loaded and its options are
// in place, just before it is started.
extern VOID (*LoaderStarting)(EFI_HANDLE Loader, const struct EFI_LOADED_IMAGE_PROTOCOL &Image);

// The BEGIN line; returns the failure count to hand to EndScenario, which
// writes the PASS line when nothing failed since.
UINTN BeginScenario(const SCENARIO &Scenario);
VOID EndScenario(const SCENARIO &Scenario, UINTN FailuresBefore);

// ---- The refused payload (Refusal.cpp) ----

// Puts the starter's FileAuthentication in the firmware's security
// architectural protocol 2, refusing the payload's file in Volume with
// EFI_SECURITY_VIOLATION and passing every other image to the firmware's
// own, and shows in a load of its own that the firmware then leaves a
// refused image behind. FALSE (reported) when the scenario cannot be run;
// EndRefusal is due in either case.
BOOLEAN BeginRefusal(const SCENARIO &Scenario, const TEST_VOLUME &Volume);
// Puts the firmware's FileAuthentication back, then checks that the
// loader's own load of the payload was refused and left no image.
VOID EndRefusal(const SCENARIO &Scenario);

// ---- Nothing left behind (LeakCheck.cpp) ----

// Handles carrying Protocol (every handle when it is null), counted
// without an allocation. FALSE (reported under Scope) when the firmware
// cannot say.
BOOLEAN CountHandles(const CHAR8 *Scope, const EFI_GUID *Protocol, UINTN *Count);

// Pages of each memory type in the firmware's memory map, the last slot
// holding every type from EfiMaxMemoryType on (reserved ranges of the
// firmware or the OS), and the number of handles.
constexpr UINTN TYPE_SLOTS = EfiMaxMemoryType + 1;
struct FIRMWARE_STATE {
  UINT64 Pages[TYPE_SLOTS];
  UINTN Handles;
};

// The one buffer every snapshot reads the memory map into. It is pool
// itself, allocated before the first snapshot and freed after the last, so
// it is in every map a check compares.
struct MAP_BUFFER {
  UINT8 *Bytes;
  UINTN Capacity;
};

// Each FALSE when the firmware cannot say (reported under Scope).
BOOLEAN AllocateMapBuffer(const CHAR8 *Scope, MAP_BUFFER &Buffer);
BOOLEAN TakeSnapshot(const SCENARIO &Scenario, const MAP_BUFFER &Buffer, FIRMWARE_STATE &State);
BOOLEAN StatesEqual(const FIRMWARE_STATE &Before, const FIRMWARE_STATE &After);
// "pages BootServicesData +3, Conventional -3; handles +0 (412)"
VOID PutDelta(const FIRMWARE_STATE &Before, const FIRMWARE_STATE &After);

// The full launch many times over in one boot, with the firmware's memory
// map and handle count compared before and after; and the same comparison
// over launches that each leave one small pool buffer, which it must see.
VOID RunLeakCheck(const WORLD &World);

// ---- Scenarios of their own files ----

// Launches whose load options are just below, at and above 256 and 65,536
// bytes (OptionSizes.cpp).
VOID RunOptionSizes(const WORLD &World);
// Each firmware call of the loader failed in turn (LoaderFaults.cpp).
VOID RunLoaderFaults(const WORLD &World);
// A launch whose graphics mode has rows wider than its picture
// (WideStride.cpp).
VOID RunWideStride(const WORLD &World);

// ---- Checks (LaunchChecks.cpp); each failure is reported as it is found ----

// Every check of one launch: the status against Expected, the PCD writes,
// the platform calls and the payload's view (or that no payload ran), the
// ready-to-boot count, and the whole recorded order.
VOID CheckLaunch(const SCENARIO &Scenario, const LAUNCH &Run, const WORLD &World, const TEST_VOLUME &Volume,
                 EFI_STATUS Expected);

// The mapping of the platform register and that the loader got past it.
VOID CheckRegisterStore(const SCENARIO &Scenario);

// ---- Report text (Account.cpp) ----

VOID PutEntry(const TRACE_ENTRY &Entry);
// The entries of kind *Only, or all entries when Only is null.
VOID PutEntries(const TRACE &From, const TRACE_KIND *Only);
// Pointer, size and content as Common/OptionsText.h renders them.
VOID PutOptions(const VOID *Options, UINT32 Size);
// What the loader passed on as load options and what the payload has:
// Known is FALSE when nobody could see the payload's side.
struct OPTIONS_HANDOVER {
  BOOLEAN Known;
  const VOID *Given;
  UINT32 GivenSize;
  const VOID *Received;
  UINT32 ReceivedSize;
};

// The plain story of one launch with the test payload, for the demo.
VOID PutAccount(const LAUNCH &Run, const TEST_VOLUME &Volume, const WORLD &World);
// With a payload of the user's own (UserPayload.cpp): what the loader was
// given and did, and what the payload received, told at the ready-to-boot
// signal just before the payload starts; then, should the payload return,
// the status. Payload is null when no image with the loader as parent was
// found.
VOID PutPayloadStartAccount(const LAUNCH &Run, const struct EFI_LOADED_IMAGE_PROTOCOL *Payload);
VOID PutReturnAccount(const LAUNCH &Run, BOOLEAN PayloadStarted);
