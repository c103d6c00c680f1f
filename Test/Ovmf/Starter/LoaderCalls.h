// The loader's own firmware calls, seen and failed at will: for one launch
// the starter puts wrappers in the boot-services table, in the members of
// the firmware protocols the loader calls (the device-path-from-text
// converter, the console, the pointer device) and in those of the starter's
// stand-ins for the platform's protocols. A wrapper acts only on calls
// whose return address lies in the loader's image (its loaded image's
// ImageBase and ImageSize); every other caller, the firmware, the payload
// and the starter, goes straight to the firmware's entry.
//
// Each of the loader's calls is recorded in order. A call the plan names
// fails with the plan's status and does nothing, leaving poison in its
// outputs; any later call of the loader that hands poison back, frees
// what it was never given or frees twice is a stray, counted and described.
#pragma once

#include "Scenario.h"

struct EFI_LOADED_IMAGE_PROTOCOL;

enum LOADER_CALL_KIND : UINT32 {
  CallLocateProtocol,
  CallHandleProtocol,
  CallAllocatePool,
  CallFreePool,
  CallLoadImage,
  CallUnloadImage,
  CallStartImage,
  CallCreateEventEx,
  CallSignalEvent,
  CallCloseEvent,
  CallConvertTextToDevicePath,  // fails by returning null
  CallConsoleSetAttribute,
  CallConsoleReset,
  CallConsoleClearScreen,
  CallPointerReset,
  CallPcdSet8,                  // the starter's stand-ins of the platform's protocols
  CallHookPreLaunch,
  CallRegionSetRegion,
  CallRegionApply,
  CallRegionFinish,
  LOADER_CALL_KINDS
};

// Each call's service, as Test/Support/FaultOutcomes.h names it.
extern const CHAR8 *const LOADER_CALL_NAMES[LOADER_CALL_KINDS];

// Written out where a failed call leaves an output: the loader must not
// use it.
constexpr UINT64 POISON = 0xAFAFAFAFAFAFAFAFULL;

constexpr UINTN SUBJECT_CAPACITY = 32;

struct LOADER_CALL {
  LOADER_CALL_KIND Kind;
  // What the call is made on, as FaultOutcomes.h names it: the protocol
  // ("Pcd"), the protocol and whose handle ("LoadedImage on Loader"), the
  // event group, the PCD token, or who handed the loader the buffer it
  // frees ("AllocatePool"); empty for the rest.
  CHAR8 Subject[SUBJECT_CAPACITY];
  EFI_STATUS Status;     // what the loader got back
  BOOLEAN Failed;        // by the plan
};

constexpr UINTN LOADER_CALL_CAPACITY = 64;
constexpr UINTN HELD_CAPACITY = 8;
constexpr UINTN LOAD_PATH_CAPACITY = 128;

// What the loader was handed and what became of it.
struct HELD {
  VOID *Item;
  const CHAR8 *Origin;   // the service that handed it over
  BOOLEAN Released;      // freed or closed by the firmware at the loader's call
  BOOLEAN Refused;       // the loader's release failed by the plan; the firmware still holds it
};

struct LOADER_CALLS {
  UINTN Count;
  BOOLEAN Overflowed;
  LOADER_CALL Calls[LOADER_CALL_CAPACITY];
  HELD Buffers[HELD_CAPACITY];   // pool from AllocatePool, ConvertTextToDevicePath and StartImage's exit data
  UINTN BufferCount;
  HELD Events[HELD_CAPACITY];    // from CreateEventEx
  UINTN EventCount;
  EFI_HANDLE Payload;            // LoadImage's image, when it left one
  BOOLEAN PayloadUnloaded;       // by the loader's UnloadImage
  BOOLEAN PayloadStarted;        // the loader's StartImage reached the firmware
  UINT32 SignalsAtStart;         // the ready-to-boot count when the loader called StartImage
  BOOLEAN LoadImageCalled;
  EFI_STATUS LoadImageStatus;    // as the loader got it
  UINTN LoadPathSize;            // 0: a null path; LOAD_PATH_CAPACITY + 1: longer than kept
  UINT8 LoadPath[LOAD_PATH_CAPACITY];
  UINTN Strays;
  const CHAR8 *FirstStray;
};

extern LOADER_CALLS LoaderCalls;

struct FAULT_PLAN {
  UINT64 FailMask;           // bit N: the loader's call N fails
  EFI_STATUS Status;
  // LoadImage hands back EFI_SECURITY_VIOLATION with the image it loaded,
  // as the firmware does for an image its verification refuses.
  BOOLEAN RefusePayload;
};

// Puts the wrappers in place for the launch of the loader LoaderHandle,
// whose loaded image is Loader, with LoaderCalls cleared. FALSE (reported
// under Scope) when an interface the loader calls is missing.
BOOLEAN ArmLoaderCalls(const CHAR8 *Scope, EFI_HANDLE LoaderHandle, const EFI_LOADED_IMAGE_PROTOCOL &Loader,
                       const FAULT_PLAN &Plan);
// Puts the firmware's entries back; nothing when not armed.
VOID DisarmLoaderCalls();

// Gives the firmware what a failed release left with the loader's items:
// frees the buffers, closes the events, unloads the payload's image when
// it is still loaded. Returns how many of each there were.
struct LEFT_BEHIND {
  UINTN Buffers;
  UINTN Events;
  BOOLEAN PayloadImage;
};
LEFT_BEHIND TidyUpAfterLoader();
