// A platform protocol as the platform lays it out: a raw array of 8-byte
// entries. A test places the entries it expects the loader to call at byte
// offsets it writes down itself, and fills every other entry with a trap,
// so a loader that calls anything else (a moved entry, a wrong record) is
// caught. Freestanding: used by the host fake firmware and the OVMF starter.
#pragma once

#include "Uefi/Status.h"

constexpr UINTN ENTRY_SIZE = 8;

// Reports that the trap at ByteOffset of the protocol Protocol was called.
// Each user of this header (the fake firmware, the OVMF starter) defines it.
VOID ReportTrapHit(const CHAR8 *Protocol, UINTN ByteOffset);

template <typename PROTOCOL_NAME, UINTN INDEX>
EFI_STATUS EFIAPI TrapEntry() {
  ReportTrapHit(PROTOCOL_NAME::Text, INDEX * ENTRY_SIZE);
  return EFI_UNSUPPORTED;
}

// PROTOCOL_NAME holds the protocol's name for reports: a type with a static
// `Text` member.
template <typename PROTOCOL_NAME, UINTN COUNT>
struct ENTRY_TABLE {
  VOID *Entries[COUNT];

  // Every entry a trap that reports its own byte offset.
  VOID FillWithTraps() { FillFrom<0>(); }

  template <UINTN BYTE_OFFSET, typename FUNCTION>
  VOID Place(FUNCTION Function) {
    static_assert(BYTE_OFFSET % ENTRY_SIZE == 0 && BYTE_OFFSET / ENTRY_SIZE < COUNT);
    Entries[BYTE_OFFSET / ENTRY_SIZE] = reinterpret_cast<VOID *>(Function);
  }

  VOID *Interface() { return Entries; }

 private:
  template <UINTN INDEX>
  VOID FillFrom() {
    if constexpr (INDEX < COUNT) {
      Entries[INDEX] = reinterpret_cast<VOID *>(&TrapEntry<PROTOCOL_NAME, INDEX>);
      FillFrom<INDEX + 1>();
    }
  }
};
static_assert(sizeof(VOID *) == ENTRY_SIZE);

// ---- The three platform protocols the loader calls ----
//
// The whole PCD protocol has 31 entries and Set8 is the one at byte 120;
// the two platform hook protocols get eight entries each, the loader's at
// the byte offsets their platforms define.

struct PcdName {
  static constexpr CHAR8 Text[] = "PCD";
};
struct HookName {
  static constexpr CHAR8 Text[] = "pre-launch hook";
};
struct RegionName {
  static constexpr CHAR8 Text[] = "screen region";
};

using PCD_ENTRIES = ENTRY_TABLE<PcdName, 31>;
using PRELAUNCH_HOOK_ENTRIES = ENTRY_TABLE<HookName, 8>;
using SCREEN_REGION_ENTRIES = ENTRY_TABLE<RegionName, 8>;

template <typename SET8>
VOID BuildPcdEntries(PCD_ENTRIES &Table, SET8 Set8) {
  Table.FillWithTraps();
  Table.Place<120>(Set8);
}

template <typename PRELAUNCH>
VOID BuildPrelaunchHookEntries(PRELAUNCH_HOOK_ENTRIES &Table, PRELAUNCH PreLaunch) {
  Table.FillWithTraps();
  Table.Place<40>(PreLaunch);
}

template <typename SET_REGION, typename APPLY, typename FINISH>
VOID BuildScreenRegionEntries(SCREEN_REGION_ENTRIES &Table, SET_REGION SetRegion, APPLY Apply, FINISH Finish) {
  Table.FillWithTraps();
  Table.Place<40>(SetRegion);  // (X, Y, Width, Height)
  Table.Place<16>(Apply);      // after SetRegion
  Table.Place<24>(Finish);     // after Apply
}
