// The channel between the OVMF test starter and the test payload: a
// protocol the starter installs for the whole boot. The starter sets the
// status the payload is to return and keeps the ready-to-boot count; the
// payload writes what it saw into Seen and adds its start to the trace.
#pragma once

#include "Uefi/DevicePath.h"
#include "Uefi/Status.h"

inline constexpr EFI_GUID SCENARIO_CHANNEL_PROTOCOL_GUID = {
    0x3E6C1B27, 0x9D54, 0x4A8F, {0xB1, 0x72, 0x0C, 0x5E, 0x8A, 0x94, 0x2D, 0x63}};

// The payload's file name in a firmware volume. Written out here rather
// than taken from the loader, so that the test notices a loader that looks
// for anything else.
inline constexpr EFI_GUID TEST_PAYLOAD_FILE_GUID = {
    0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};

// What the starter's stand-ins and the payload record, in the order it
// happens.
enum TRACE_KIND : UINT32 {
  TracePcdSet8,        // Arguments: token, value
  TracePreLaunch,
  TraceRegionSet,      // Arguments: x, y, width, height
  TraceRegionApply,
  TraceRegionFinish,
  TraceReadyToBoot,    // Arguments: the count after this signal
  TracePayloadStart,
  TraceRegisterStore,  // Arguments: the byte found in the register page
  TraceConsoleAttribute,  // Arguments: the attribute
  TraceConsoleReset,   // Arguments: the extended-verification flag
  TraceConsoleClear,
  TracePointerReset,   // Arguments: the extended-verification flag
};

using TRACE_RECORD = VOID(EFIAPI *)(TRACE_KIND Kind, UINT64 Argument0, UINT64 Argument1, UINT64 Argument2,
                                    UINT64 Argument3);

// Device paths are copied, up to this many bytes each: the payload's
// loaded image and its device handle may be gone once it has returned.
constexpr UINTN SEEN_PATH_CAPACITY = 128;

struct PAYLOAD_SEEN {
  BOOLEAN Ran;
  UINT32 ReadyToBootCount;  // the channel's count when the payload started
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ParentHandle;
  EFI_HANDLE DeviceHandle;
  VOID *LoadOptions;
  UINT32 LoadOptionsSize;
  UINT32 LoadOptionsHash;   // OptionsHash of the LoadOptionsSize bytes the payload read there
  VOID *ExitData;           // the buffer the payload handed to Exit, or null
  UINT32 FilePathSize;      // 0: no path, or longer than the capacity
  UINT32 DevicePathSize;    // of the device handle's device path, as above
  UINT8 FilePath[SEEN_PATH_CAPACITY];
  UINT8 DevicePath[SEEN_PATH_CAPACITY];
};

// FNV-1a over Size bytes (0x811C9DC5 for none): what the payload read of
// its load options, for the starter to compare with what it gave.
inline UINT32 OptionsHash(const VOID *Bytes, UINT32 Size) {
  UINT32 Hash = 0x811C9DC5;
  for (UINT32 Index = 0; Index < Size; Index++) {
    Hash = (Hash ^ static_cast<const volatile UINT8 *>(Bytes)[Index]) * 0x01000193;
  }
  return Hash;
}

struct SCENARIO_CHANNEL_PROTOCOL {
  EFI_STATUS PayloadStatus;   // what the payload returns
  UINT32 ReadyToBootCount;    // signals of the ready-to-boot group seen by the starter's member
  TRACE_RECORD Record;
  PAYLOAD_SEEN Seen;
  BOOLEAN Quiet;              // the payload prints no report line (the timing run)
  BOOLEAN OnConsole;          // the payload's lines go to the firmware's console too (no debug console is read)
  BOOLEAN ExitWithData;       // the payload ends with Exit and a pool buffer of exit data

  static constexpr const EFI_GUID &Guid = SCENARIO_CHANNEL_PROTOCOL_GUID;
};
