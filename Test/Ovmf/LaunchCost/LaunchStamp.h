// The launch-cost run from flash (Tools/launch-cost.sh --in-flash): the
// record that CorvaneLaunchStamp, a DXE driver in the firmware's volume,
// installs as a protocol and fills at ready-to-boot, and that
// CorvaneTimedPayload reads on its entry.
//
// A launch starts when the boot manager loads a boot option: its
// LoadImage call with BootPolicy TRUE (the loader loads the payload with
// FALSE). The boot manager also signals ready-to-boot for each option,
// before or after that load: the record keeps the last signal before the
// start and the first after it, and counts the signals after it (a launch
// through CorvaneLoader sees the loader's own signal too). The payload
// reads the record and clears it for the next launch.
#pragma once

#include "Uefi/Types.h"

constexpr EFI_GUID LAUNCH_STAMP_PROTOCOL_GUID = {0x3E5B9C41, 0x7A2D, 0x4C68, {0x9F, 0x13, 0xB8, 0x64, 0x2E, 0x07, 0xD1, 0x5A}};

// Each counter value is 0 while there is none.
struct LAUNCH_STAMP_PROTOCOL {
  UINT64 Loaded;        // as the boot manager's LoadImage began
  UINT64 ReadyBefore;   // the last ready-to-boot signal before that
  UINT64 ReadyAfter;    // the first ready-to-boot signal after that
  UINT64 SignalsAfter;  // ready-to-boot signals after that
};

// The time-stamp counter; the fence before it lets earlier instructions
// finish. Under QEMU's -icount shift=0 it counts instructions.
inline UINT64 ReadLaunchCounter() {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(Low), "=d"(High) : : "memory");
  return (static_cast<UINT64>(High) << 32) | Low;
}
