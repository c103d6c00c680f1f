// How the firmware's page tables map an address: whether the loader's
// one-byte store to its platform register can fault.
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

BOOLEAN PutMapping(UINT64 Address) {
  PutHex(Address);
  if ((ReadCr4() & CR4_LA57) != 0) {
    Put(": five-level paging, mapping not examined");
    return TRUE;
  }
  // Boot services run identity-mapped, so table addresses are pointers.
  const UINT64 *Table = reinterpret_cast<const UINT64 *>(ReadCr3() & PAGE_ADDRESS_MASK);
  constexpr const CHAR8 *PAGE_NAMES[] = {"", "1 GiB page", "2 MiB page", "4 KiB page"};
  BOOLEAN Writable = TRUE;
  for (UINTN Level = 0; Level < 4; Level++) {
    const UINTN Shift = 39 - 9 * Level;
    const UINT64 Entry = Table[(Address >> Shift) & 0x1FF];
    if ((Entry & PAGE_PRESENT) == 0) {
      Put(": not present in the page tables");
      return FALSE;
    }
    Writable = Writable && (Entry & PAGE_WRITABLE) != 0;
    if (Level == 3 || (Level > 0 && (Entry & PAGE_LARGE) != 0)) {
      Put(": present, ");
      Put(Writable ? "writable" : "read-only");
      Put((Entry & PAGE_NO_EXECUTE) != 0 ? ", not executable, " : ", executable, ");
      Put(PAGE_NAMES[Level]);
      return Writable;
    }
    Table = reinterpret_cast<const UINT64 *>(Entry & PAGE_ADDRESS_MASK);
  }
  return Writable;
}
