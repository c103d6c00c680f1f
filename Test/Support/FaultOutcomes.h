// What one launch of CorvaneLoader must do when one fallible call fails,
// written down from the launch's rules (which steps are required, which
// are best effort, who owns what), not from a run of the loader. One row
// per call and injected status; a faulted launch is judged against its row.
//
// A call is named by three texts that whoever injects the fault computes
// from the call itself: the service, what it is called on (Subject), and
// the firmware service it is made within (Within; empty for the loader's
// own calls). The host model and the OVMF starter both use this table.
// Rows within StartImage are the host model's payload making its own calls;
// a real payload makes them on its own terms. Where firmware makes several
// calls of one name within a service (a converter's pool), any of them
// failing has that name's row.
// Freestanding: no standard library.
#pragma once

#include "Uefi/Types.h"

namespace FaultOutcomes {

// Status values as the UEFI specification numbers them (Appendix D).
constexpr UINT64 ERROR_BIT = 0x8000000000000000ull;
constexpr UINT64 LOAD_ERROR = ERROR_BIT | 1;
constexpr UINT64 INVALID_PARAMETER = ERROR_BIT | 2;
constexpr UINT64 UNSUPPORTED = ERROR_BIT | 3;
constexpr UINT64 NOT_READY = ERROR_BIT | 6;
constexpr UINT64 DEVICE_ERROR = ERROR_BIT | 7;
constexpr UINT64 OUT_OF_RESOURCES = ERROR_BIT | 9;
constexpr UINT64 NOT_FOUND = ERROR_BIT | 14;
constexpr UINT64 ACCESS_DENIED = ERROR_BIT | 15;
constexpr UINT64 SECURITY_VIOLATION = ERROR_BIT | 26;

// The launch returns whatever the payload's entry point returned.
constexpr UINT64 PAYLOAD_STATUS = ~0ull;
// The launch returns the error LoadImage gave for a path that names no
// payload (which error is the firmware's; EFI_NOT_FOUND is the usual one).
constexpr UINT64 LOAD_IMAGE_STATUS = ~1ull;

// The world a clean launch runs in.
enum FAULT_WORLD : UINT8 {
  // Every platform protocol present, a ready-to-boot member waiting, and a
  // payload that loads, runs and hands back exit data.
  WORLD_PAYLOAD_RUNS,
  // The same, but the payload fails verification: LoadImage returns
  // EFI_SECURITY_VIOLATION with an image handle. Up to and including
  // LoadImage its road is that of WORLD_PAYLOAD_RUNS (whose rows cover a
  // failing LoadImage); its rows cover the calls after LoadImage.
  WORLD_PAYLOAD_REFUSED,
};

// The path LoadImage receives.
enum LOAD_PATH : UINT8 {
  LOAD_PATH_NOT_LOADED,    // LoadImage is not called
  LOAD_PATH_FULL,          // the loader's volume path joined with the payload's file node
  LOAD_PATH_VOLUME_ONLY,   // a copy of the volume path alone
  LOAD_PATH_FILE_ONLY,     // a copy of the payload's file node alone
  LOAD_PATH_NULL,          // no path at all
};

// What happens in the launch, as far as it gets. A stage that is a call
// counts when the call is made, whether or not it fails; the faulted call
// itself is made.
enum FAULT_STAGE : UINT32 {
  STAGE_CONSOLE_ATTRIBUTE = 1u << 0,  // ConOut.SetAttribute
  STAGE_CONSOLE_RESET = 1u << 1,      // ConOut.Reset
  STAGE_CONSOLE_CLEAR = 1u << 2,      // ConOut.ClearScreen
  STAGE_PCD_832 = 1u << 3,            // Pcd.Set8 of each token
  STAGE_PCD_831 = 1u << 4,
  STAGE_PCD_833 = 1u << 5,
  STAGE_POINTER_RESET = 1u << 6,      // Reset of the pointer device
  STAGE_LOAD_IMAGE = 1u << 7,         // LoadImage
  STAGE_UNLOAD_IMAGE = 1u << 8,       // UnloadImage of the refused payload
  STAGE_HOOK = 1u << 9,               // the pre-launch hook's entry
  STAGE_REGION = 1u << 10,            // the screen region's three entries, all of them
  STAGE_OPTIONS = 1u << 11,           // the payload sees the loader's load options
  STAGE_EVENT_CREATE = 1u << 12,      // CreateEventEx in the ready-to-boot group
  STAGE_SIGNAL = 1u << 13,            // SignalEvent on the loader's event
  STAGE_NOTIFY = 1u << 14,            // the group's other members are notified, before any StartImage
  STAGE_CLOSE = 1u << 15,             // CloseEvent on the loader's event
  STAGE_START_IMAGE = 1u << 16,       // StartImage
  STAGE_PAYLOAD_RUNS = 1u << 17,      // the payload's entry point runs
  STAGE_FREE_PAYLOAD_PATH = 1u << 18, // FreePool of the converter's path
  STAGE_FREE_FULL_PATH = 1u << 19,    // FreePool of the joined path
  STAGE_FREE_EXIT_DATA = 1u << 20,    // FreePool of the payload's exit data
};

constexpr UINT32 PREPARATION = STAGE_CONSOLE_ATTRIBUTE | STAGE_CONSOLE_RESET | STAGE_CONSOLE_CLEAR | STAGE_PCD_832 |
                               STAGE_PCD_831 | STAGE_PCD_833 | STAGE_POINTER_RESET;
constexpr UINT32 READY_TO_BOOT = STAGE_EVENT_CREATE | STAGE_SIGNAL | STAGE_NOTIFY | STAGE_CLOSE;
constexpr UINT32 BOTH_PATHS_FREED = STAGE_FREE_PAYLOAD_PATH | STAGE_FREE_FULL_PATH;
// A clean launch of each world.
constexpr UINT32 PAYLOAD_RUNS = PREPARATION | STAGE_LOAD_IMAGE | STAGE_HOOK | STAGE_REGION | STAGE_OPTIONS |
                                READY_TO_BOOT | STAGE_START_IMAGE | STAGE_PAYLOAD_RUNS | BOTH_PATHS_FREED |
                                STAGE_FREE_EXIT_DATA;
constexpr UINT32 PAYLOAD_REFUSED = PREPARATION | STAGE_LOAD_IMAGE | STAGE_UNLOAD_IMAGE | BOTH_PATHS_FREED;
// A LoadImage that fails: nothing of the payload's hand-off happens.
constexpr UINT32 LOAD_FAILS = PREPARATION | STAGE_LOAD_IMAGE | BOTH_PATHS_FREED;

struct FAULT_CALL {
  const CHAR8 *Service;  // "LocateProtocol", "Pcd.Set8", ...
  const CHAR8 *Subject;  // protocol, "<protocol> on <Loader|Volume|Payload>", token, buffer's origin; or ""
  const CHAR8 *Within;   // "" for the loader's own calls
};

struct FAULT_OUTCOME {
  FAULT_WORLD World;
  FAULT_CALL Call;
  UINT64 Injected;      // the status the call fails with
  UINT64 LaunchStatus;  // what the launch returns, PAYLOAD_STATUS or LOAD_IMAGE_STATUS
  LOAD_PATH LoadPath;
  UINT32 Stages;        // exactly the stages that happen
  // Left behind once the launch has returned, because the firmware refused
  // to free, close or unload it.
  UINT8 ImagesLeft;
  UINT8 BuffersLeft;
  UINT8 EventsLeft;
};

constexpr FAULT_WORLD RUNS = WORLD_PAYLOAD_RUNS;
constexpr FAULT_WORLD REFUSED = WORLD_PAYLOAD_REFUSED;

// clang-format off
constexpr FAULT_OUTCOME FAULT_OUTCOMES[] = {
  // Platform preparation: best effort, each call on its own.
  {RUNS, {"ConOut.SetAttribute", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"ConOut.SetAttribute", "", ""}, UNSUPPORTED, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"ConOut.Reset", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"ConOut.ClearScreen", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"ConOut.ClearScreen", "", ""}, UNSUPPORTED, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  // A PCD database not found is looked up again for the next token.
  {RUNS, {"LocateProtocol", "Pcd", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_PCD_832, 0, 0, 0},
  {RUNS, {"LocateProtocol", "Pcd", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_PCD_832, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "832", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "832", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "831", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "831", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "833", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Pcd.Set8", "833", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"LocateProtocol", "SimplePointer", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_POINTER_RESET, 0, 0, 0},
  {RUNS, {"LocateProtocol", "SimplePointer", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_POINTER_RESET, 0, 0, 0},
  {RUNS, {"Pointer.Reset", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},

  // The payload's path. Without a text converter nothing is loaded.
  {RUNS, {"LocateProtocol", "DevicePathFromText", ""}, NOT_FOUND, NOT_READY, LOAD_PATH_NOT_LOADED, PREPARATION, 0, 0, 0},
  {RUNS, {"LocateProtocol", "DevicePathFromText", ""}, INVALID_PARAMETER, NOT_READY, LOAD_PATH_NOT_LOADED, PREPARATION, 0, 0, 0},
  // A converter that yields no path (it returns no status: it fails for
  // want of pool) leaves the volume alone, which names no file.
  {RUNS, {"ConvertTextToDevicePath", "", ""}, OUT_OF_RESOURCES, LOAD_IMAGE_STATUS, LOAD_PATH_VOLUME_ONLY, PREPARATION | STAGE_LOAD_IMAGE | STAGE_FREE_FULL_PATH, 0, 0, 0},
  {RUNS, {"AllocatePool", "", "ConvertTextToDevicePath"}, OUT_OF_RESOURCES, LOAD_IMAGE_STATUS, LOAD_PATH_VOLUME_ONLY, PREPARATION | STAGE_LOAD_IMAGE | STAGE_FREE_FULL_PATH, 0, 0, 0},
  {RUNS, {"AllocatePool", "", "ConvertTextToDevicePath"}, INVALID_PARAMETER, LOAD_IMAGE_STATUS, LOAD_PATH_VOLUME_ONLY, PREPARATION | STAGE_LOAD_IMAGE | STAGE_FREE_FULL_PATH, 0, 0, 0},
  // The loader's own loaded image is required.
  {RUNS, {"HandleProtocol", "LoadedImage on Loader", ""}, UNSUPPORTED, UNSUPPORTED, LOAD_PATH_NOT_LOADED, PREPARATION | STAGE_FREE_PAYLOAD_PATH, 0, 0, 0},
  {RUNS, {"HandleProtocol", "LoadedImage on Loader", ""}, INVALID_PARAMETER, INVALID_PARAMETER, LOAD_PATH_NOT_LOADED, PREPARATION | STAGE_FREE_PAYLOAD_PATH, 0, 0, 0},
  // Without the volume's path, the file node alone names nothing loadable.
  {RUNS, {"HandleProtocol", "DevicePath on Volume", ""}, UNSUPPORTED, LOAD_IMAGE_STATUS, LOAD_PATH_FILE_ONLY, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"HandleProtocol", "DevicePath on Volume", ""}, INVALID_PARAMETER, LOAD_IMAGE_STATUS, LOAD_PATH_FILE_ONLY, LOAD_FAILS, 0, 0, 0},
  // The join has no pool: LoadImage gets no path and no buffer.
  {RUNS, {"AllocatePool", "", ""}, OUT_OF_RESOURCES, LOAD_IMAGE_STATUS, LOAD_PATH_NULL, PREPARATION | STAGE_LOAD_IMAGE | STAGE_FREE_PAYLOAD_PATH, 0, 0, 0},
  {RUNS, {"AllocatePool", "", ""}, INVALID_PARAMETER, LOAD_IMAGE_STATUS, LOAD_PATH_NULL, PREPARATION | STAGE_LOAD_IMAGE | STAGE_FREE_PAYLOAD_PATH, 0, 0, 0},

  // LoadImage's error ends the launch: no hook, region, options, ready-to-boot or start.
  {RUNS, {"LoadImage", "", ""}, NOT_FOUND, NOT_FOUND, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, INVALID_PARAMETER, INVALID_PARAMETER, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, UNSUPPORTED, UNSUPPORTED, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, OUT_OF_RESOURCES, OUT_OF_RESOURCES, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, LOAD_ERROR, LOAD_ERROR, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, DEVICE_ERROR, DEVICE_ERROR, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  {RUNS, {"LoadImage", "", ""}, ACCESS_DENIED, ACCESS_DENIED, LOAD_PATH_FULL, LOAD_FAILS, 0, 0, 0},
  // An image that fails verification is created all the same: it is unloaded.
  {RUNS, {"LoadImage", "", ""}, SECURITY_VIOLATION, SECURITY_VIOLATION, LOAD_PATH_FULL, LOAD_FAILS | STAGE_UNLOAD_IMAGE, 0, 0, 0},

  // Screen-region hand-off: best effort.
  {RUNS, {"LocateProtocol", "PrelaunchHook", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_HOOK, 0, 0, 0},
  {RUNS, {"LocateProtocol", "PrelaunchHook", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_HOOK, 0, 0, 0},
  {RUNS, {"Hook.PreLaunch", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Hook.PreLaunch", "", ""}, UNSUPPORTED, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"LocateProtocol", "ScreenRegion", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_REGION, 0, 0, 0},
  {RUNS, {"LocateProtocol", "ScreenRegion", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_REGION, 0, 0, 0},
  {RUNS, {"LocateProtocol", "GraphicsOutput", ""}, NOT_FOUND, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_REGION, 0, 0, 0},
  {RUNS, {"LocateProtocol", "GraphicsOutput", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_REGION, 0, 0, 0},
  {RUNS, {"Region.SetRegion", "", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Region.SetRegion", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Region.Apply", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},
  {RUNS, {"Region.Finish", "", ""}, DEVICE_ERROR, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 0},

  // Without the payload's loaded image its options are not handed over.
  {RUNS, {"HandleProtocol", "LoadedImage on Payload", ""}, UNSUPPORTED, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_OPTIONS, 0, 0, 0},
  {RUNS, {"HandleProtocol", "LoadedImage on Payload", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_OPTIONS, 0, 0, 0},

  // Ready-to-boot: only a created event is signalled and closed; it is
  // closed whatever the signal returned.
  {RUNS, {"CreateEventEx", "ReadyToBoot", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~(STAGE_SIGNAL | STAGE_NOTIFY | STAGE_CLOSE), 0, 0, 0},
  {RUNS, {"CreateEventEx", "ReadyToBoot", ""}, OUT_OF_RESOURCES, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~(STAGE_SIGNAL | STAGE_NOTIFY | STAGE_CLOSE), 0, 0, 0},
  {RUNS, {"SignalEvent", "", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_NOTIFY, 0, 0, 0},
  {RUNS, {"CloseEvent", "", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 0, 1},

  // StartImage refusing the payload: its status returned unchanged, and the
  // image stays loaded (the loader cannot tell this from the payload's own
  // exit status, after which the image is gone).
  {RUNS, {"StartImage", "", ""}, INVALID_PARAMETER, INVALID_PARAMETER, LOAD_PATH_FULL, PAYLOAD_RUNS & ~(STAGE_PAYLOAD_RUNS | STAGE_OPTIONS | STAGE_FREE_EXIT_DATA), 1, 0, 0},
  {RUNS, {"StartImage", "", ""}, SECURITY_VIOLATION, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_RUNS & ~(STAGE_PAYLOAD_RUNS | STAGE_OPTIONS | STAGE_FREE_EXIT_DATA), 1, 0, 0},
  // The payload's own calls while it runs.
  {RUNS, {"HandleProtocol", "LoadedImage on Payload", "StartImage"}, UNSUPPORTED, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_OPTIONS, 0, 0, 0},
  {RUNS, {"HandleProtocol", "LoadedImage on Payload", "StartImage"}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_OPTIONS, 0, 0, 0},
  {RUNS, {"AllocatePool", "", "StartImage"}, OUT_OF_RESOURCES, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_FREE_EXIT_DATA, 0, 0, 0},
  {RUNS, {"AllocatePool", "", "StartImage"}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS & ~STAGE_FREE_EXIT_DATA, 0, 0, 0},

  // A buffer the firmware refuses to free stays allocated; it is freed once.
  {RUNS, {"FreePool", "StartImage", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 1, 0},
  {RUNS, {"FreePool", "ConvertTextToDevicePath", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 1, 0},
  {RUNS, {"FreePool", "AllocatePool", ""}, INVALID_PARAMETER, PAYLOAD_STATUS, LOAD_PATH_FULL, PAYLOAD_RUNS, 0, 1, 0},

  // A payload that fails verification, after LoadImage.
  // A refused unload leaves the image loaded; the launch's status stays.
  {REFUSED, {"UnloadImage", "", ""}, INVALID_PARAMETER, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_REFUSED, 1, 0, 0},
  {REFUSED, {"UnloadImage", "", ""}, UNSUPPORTED, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_REFUSED, 1, 0, 0},
  {REFUSED, {"FreePool", "ConvertTextToDevicePath", ""}, INVALID_PARAMETER, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_REFUSED, 0, 1, 0},
  {REFUSED, {"FreePool", "AllocatePool", ""}, INVALID_PARAMETER, SECURITY_VIOLATION, LOAD_PATH_FULL, PAYLOAD_REFUSED, 0, 1, 0},
};
// clang-format on

constexpr bool TextEquals(const CHAR8 *Left, const CHAR8 *Right) {
  while (*Left != 0 && *Left == *Right) {
    Left++;
    Right++;
  }
  return *Left == *Right;
}

constexpr bool SameCall(const FAULT_CALL &Left, const FAULT_CALL &Right) {
  return TextEquals(Left.Service, Right.Service) && TextEquals(Left.Subject, Right.Subject) &&
         TextEquals(Left.Within, Right.Within);
}

// The row for Call of World failing with Injected; null when none is written down.
constexpr const FAULT_OUTCOME *FindFaultOutcome(FAULT_WORLD World, const FAULT_CALL &Call, UINT64 Injected) {
  for (const FAULT_OUTCOME &Row : FAULT_OUTCOMES) {
    if (Row.World == World && Row.Injected == Injected && SameCall(Row.Call, Call)) {
      return &Row;
    }
  }
  return nullptr;
}
static_assert(FindFaultOutcome(WORLD_PAYLOAD_RUNS, {"LoadImage", "", ""}, SECURITY_VIOLATION)->Stages & STAGE_UNLOAD_IMAGE);

}  // namespace FaultOutcomes
