// How the firmware's page tables map an address: whether the loader's
// one-byte store to its platform register can fault, and how the loader's
// own sections are mapped (ImageProtection.cpp).
#include "Starter.h"

#include "Common/DebugConsole.h"

namespace {

constexpr UINT64 PAGE_PRESENT = 1ULL << 0;
constexpr UINT64 PAGE_WRITABLE = 1ULL << 1;
constexpr UINT64 PAGE_LARGE = 1ULL << 7;
constexpr UINT64 PAGE_NO_EXECUTE = 1ULL << 63;
constexpr UINT64 PAGE_ADDRESS_MASK = 0x000FFFFFFFFFF000ULL;
constexpr UINT64 CR4_LA57 = 1ULL << 12;

UINT64 ReadCr3() {
  UINT64 Value;
  __asm__ volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}

UINT64 ReadCr4() {
  UINT64 Value;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Value));
  return Value;
}

}  // namespace

UINT64 ReadCr0() {
  UINT64 Value;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

PAGE_MAPPING FindMapping(UINT64 Address) {
  PAGE_MAPPING Mapping = {PageNotExamined, FALSE, FALSE, nullptr};
  if ((ReadCr4() & CR4_LA57) != 0) {
    return Mapping;
  }
  // Boot services run identity-mapped, so table addresses are pointers.
  UINT64 *Table = reinterpret_cast<UINT64 *>(ReadCr3() & PAGE_ADDRESS_MASK);
  Mapping.Writable = TRUE;
  for (UINTN Level = 0; Level < 4; Level++) {
    const UINTN Shift = 39 - 9 * Level;
    UINT64 &Entry = Table[(Address >> Shift) & 0x1FF];
    if ((Entry & PAGE_PRESENT) == 0) {
      Mapping.Size = PageNotPresent;
      return Mapping;
    }
    // Write and execute are allowed only when every level allows them.
    Mapping.Writable = Mapping.Writable && (Entry & PAGE_WRITABLE) != 0;
    Mapping.NoExecute = Mapping.NoExecute || (Entry & PAGE_NO_EXECUTE) != 0;
    if (Level == 3 || (Level > 0 && (Entry & PAGE_LARGE) != 0)) {
      Mapping.Size = static_cast<PAGE_SIZE_KIND>(Level);
      Mapping.Entry = &Entry;
      return Mapping;
    }
    Table = reinterpret_cast<UINT64 *>(Entry & PAGE_ADDRESS_MASK);
  }
  return Mapping;
}

BOOLEAN PutMapping(UINT64 Address) {
  PutHex(Address);
  const PAGE_MAPPING Mapping = FindMapping(Address);
  if (Mapping.Size == PageNotExamined) {
    Put(": five-level paging, mapping not examined");
    return TRUE;
  }
  if (Mapping.Size == PageNotPresent) {
    Put(": not present in the page tables");
    return FALSE;
  }
  constexpr const CHAR8 *PAGE_NAMES[] = {"", "1 GiB page", "2 MiB page", "4 KiB page"};
  Put(": present, ");
  Put(Mapping.Writable ? "writable" : "read-only");
  Put(Mapping.NoExecute ? ", not executable, " : ", executable, ");
  Put(PAGE_NAMES[Mapping.Size]);
  return Mapping.Writable;
}
