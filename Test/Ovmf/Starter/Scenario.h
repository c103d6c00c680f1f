// What the starter's scenario files share: one scenario, one launch of the
// loader and what came back, the world the checks compare against.
#pragma once

#include "Starter.h"

struct SCENARIO {
  const CHAR8 *Name;
  const CHAR8 *Summary;
  BOOLEAN FromNoPayloadVolume;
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
// Pointer, size and, when it is null-terminated UCS-2, the text.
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
