// The launch-cost run from flash (Tools/launch-cost.sh --in-flash): the
// record that CorvaneLaunchStamp, a DXE driver in the firmware's volume,
// installs as a protocol and fills at ready-to-boot, and that
// CorvaneTimedPayload reads on its entry.
//
// A launch starts when the boot manager loads a boot option: its
// LoadImage call with BootPolicy TRUE (the loader loads the payload with
// FALSE). The boot manager also signals ready-to-boot for each option; the
// first signal after the start is stamped too, and every signal counted: a
// launch through CorvaneLoader sees two, the boot manager's and the
// loader's, a direct one only the boot manager's. The payload reads the
// record and clears it for the next launch.
#pragma once

#include "Uefi/Types.h"

constexpr EFI_GUID LAUNCH_STAMP_PROTOCOL_GUID = {0x3E5B9C41, 0x7A2D, 0x4C68, {0x9F, 0x13, 0xB8, 0x64, 0x2E, 0x07, 0xD1, 0x5A}};

struct LAUNCH_STAMP_PROTOCOL {
  UINT64 Loaded;   // the counter as the boot manager's LoadImage began, 0 for none yet
  UINT64 Ready;    // the counter at the first ready-to-boot signal after that, 0 for none yet
  UINT64 Signals;  // ready-to-boot signals since the start
};

// The time-stamp counter; the fence before it lets earlier instructions
// finish. Under QEMU's -icount shift=0 it counts instructions.
inline UINT64 ReadLaunchCounter() {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(Low), "=d"(High) : : "memory");
  return (static_cast<UINT64>(High) << 32) | Low;
}
