// Recording for what the loader's platform preparation touches besides the
// PCD database: the text console, the pointer device and the platform
// register. The console and the pointer device are the firmware's own; the
// entries the loader calls are replaced in their interfaces by recorders
// that add to the trace and pass each call on unchanged. The register has
// no device behind it in QEMU, so for a launch whose account is told the
// starter maps a page of memory at its address; the console recorder's
// first call then reads back what the loader stored there.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Uefi/SimplePointer.h"
#include "Uefi/SimpleTextOutput.h"

BOOLEAN PointerRecorded;
BOOLEAN RegisterPageMapped;
BOOLEAN RegisterByteRead;

namespace {

constexpr UINT64 PAGE_SIZE = 4096;
constexpr UINT64 LARGE_PAGE_SIZE = 2 * 1024 * 1024;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console;
EFI_TEXT_SET_ATTRIBUTE FirmwareSetAttribute;
EFI_TEXT_RESET FirmwareConsoleReset;
EFI_TEXT_CLEAR_SCREEN FirmwareClearScreen;
EFI_SIMPLE_POINTER_PROTOCOL *Pointer;
EFI_SIMPLE_POINTER_RESET FirmwarePointerReset;

// The register's byte, read once per launch at the console's first call:
// the register store is the loader's first effect, so it is there by then.
VOID RecordRegisterByte() {
  if (!RegisterPageMapped || RegisterByteRead) {
    return;
  }
  RegisterByteRead = TRUE;
  const UINT8 Byte = *reinterpret_cast<volatile const UINT8 *>(LOADER_MMIO_REGISTER);
  if (Byte != 0) {
    AppendTrace(Trace, TraceRegisterStore, Byte);
  }
}

// The firmware's console calls its own entries through the interface (its
// Reset sets the attribute): only the outermost call is the loader's.
UINTN FirmwareDepth;

VOID RecordConsoleCall(TRACE_KIND Kind, UINT64 Argument, const VOID *Caller) {
  if (FirmwareDepth == 0) {
    RecordRegisterByte();
    AppendTrace(Trace, Kind, Argument, 0, 0, 0, Caller);
  }
}

// The firmware's entry, called with the depth counted.
template <typename ENTRY, typename... ARGUMENTS>
EFI_STATUS PassOn(ENTRY Entry, ARGUMENTS... Arguments) {
  FirmwareDepth++;
  const EFI_STATUS Status = Entry(Arguments...);
  FirmwareDepth--;
  return Status;
}

EFI_STATUS EFIAPI RecordSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  RecordConsoleCall(TraceConsoleAttribute, Attribute, __builtin_return_address(0));
  return PassOn(FirmwareSetAttribute, This, Attribute);
}

EFI_STATUS EFIAPI RecordConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  RecordConsoleCall(TraceConsoleReset, ExtendedVerification, __builtin_return_address(0));
  return PassOn(FirmwareConsoleReset, This, ExtendedVerification);
}

EFI_STATUS EFIAPI RecordClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  RecordConsoleCall(TraceConsoleClear, 0, __builtin_return_address(0));
  return PassOn(FirmwareClearScreen, This);
}

EFI_STATUS EFIAPI RecordPointerReset(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  AppendTrace(Trace, TracePointerReset, ExtendedVerification, 0, 0, 0, __builtin_return_address(0));
  return FirmwarePointerReset(This, ExtendedVerification);
}

// ---- The register page ----

constexpr UINT64 PAGE_LARGE = 1ULL << 7;
constexpr UINT64 LARGE_PAGE_PAT = 1ULL << 12;   // the PAT bit of a 2 MiB entry
constexpr UINT64 SMALL_PAGE_PAT = 1ULL << 7;    // the PAT bit of a 4 KiB entry
constexpr UINT64 PAGE_ADDRESS_MASK = 0x000FFFFFFFFFF000ULL;
constexpr UINT64 LARGE_PAGE_ADDRESS_MASK = 0x000FFFFFFFE00000ULL;
constexpr UINT64 CR0_WRITE_PROTECT = 1ULL << 16;

UINT64 *MappedEntry;       // the entry changed: a 2 MiB entry or a 4 KiB one
UINT64 FirmwareEntry;      // what it held
EFI_PHYSICAL_ADDRESS SplitTable;   // the 4 KiB table made for a 2 MiB page, or 0
EFI_PHYSICAL_ADDRESS RegisterPage; // the memory now at the register's page

VOID WriteCr0(UINT64 Value) { __asm__ volatile("mov %0, %%cr0" : : "r"(Value) : "memory"); }

// Page-table pages may be mapped read-only; the write goes through with
// CR0.WP clear, and the stale translation is dropped.
VOID WriteEntry(UINT64 *Entry, UINT64 Value) {
  const UINT64 Cr0 = ReadCr0();
  WriteCr0(Cr0 & ~CR0_WRITE_PROTECT);
  *reinterpret_cast<volatile UINT64 *>(Entry) = Value;
  WriteCr0(Cr0);
  __asm__ volatile("invlpg (%0)" : : "r"(LOADER_MMIO_REGISTER & ~(PAGE_SIZE - 1)) : "memory");
}

// The page-directory or page-table entry that maps the register, or null
// (not present, a 1 GiB page, five-level paging).
UINT64 *FindRegisterEntry(BOOLEAN *Large) {
  const PAGE_MAPPING Mapping = FindMapping(LOADER_MMIO_REGISTER);
  if (Mapping.Size != Page2M && Mapping.Size != Page4K) {
    return nullptr;
  }
  *Large = Mapping.Size == Page2M;
  return Mapping.Entry;
}

VOID FreeRegisterPages() {
  if (SplitTable != 0) {
    Starter.BootServices->FreePages(SplitTable, 1);
    SplitTable = 0;
  }
  if (RegisterPage != 0) {
    Starter.BootServices->FreePages(RegisterPage, 1);
    RegisterPage = 0;
  }
}

}  // namespace

VOID RecordPreparation() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  Console = Starter.SystemTable->ConOut;
  FirmwareSetAttribute = Console->SetAttribute;
  FirmwareConsoleReset = Console->Reset;
  FirmwareClearScreen = Console->ClearScreen;
  Console->SetAttribute = RecordSetAttribute;
  Console->Reset = RecordConsoleReset;
  Console->ClearScreen = RecordClearScreen;

  // The interface the loader's own lookup will find.
  if (!EFI_ERROR(BootServices->LocateProtocol(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr,
                                              reinterpret_cast<VOID **>(&Pointer)))) {
    FirmwarePointerReset = Pointer->Reset;
    Pointer->Reset = RecordPointerReset;
    PointerRecorded = TRUE;
  }
  Put("FACT the console's SetAttribute, Reset and ClearScreen are recorded");
  Put(PointerRecorded ? ", and the pointer device's Reset" : "; the firmware has no pointer device");
  EndLine();
}

VOID RestorePreparation() {
  if (Console != nullptr) {
    Console->SetAttribute = FirmwareSetAttribute;
    Console->Reset = FirmwareConsoleReset;
    Console->ClearScreen = FirmwareClearScreen;
    Console = nullptr;
  }
  if (PointerRecorded) {
    Pointer->Reset = FirmwarePointerReset;
    PointerRecorded = FALSE;
  }
}

BOOLEAN MapRegisterPage() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  RegisterByteRead = FALSE;
  BOOLEAN Large = FALSE;
  UINT64 *Entry = FindRegisterEntry(&Large);
  const CHAR8 *Why = nullptr;
  if (Entry == nullptr) {
    Why = "the page tables map it with a 1 GiB page, five-level paging or not at all";
  } else if (EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &RegisterPage)) ||
             (Large && EFI_ERROR(BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &SplitTable)))) {
    Why = "no pages for it";
    FreeRegisterPages();
  }
  if (Why != nullptr) {
    Put("FACT the platform register's byte cannot be read back: ");
    Put(Why);
    EndLine();
    return FALSE;
  }
  ZeroBytes(reinterpret_cast<VOID *>(RegisterPage), PAGE_SIZE);
  MappedEntry = Entry;
  FirmwareEntry = *Entry;
  const UINT64 RegisterIndex = (LOADER_MMIO_REGISTER >> 12) & 0x1FF;
  if (Large) {
    // The same 2 MiB, identity-mapped in 4 KiB pages with the same
    // attributes, but for the register's page.
    UINT64 Attributes = FirmwareEntry & ~LARGE_PAGE_ADDRESS_MASK & ~PAGE_LARGE & ~LARGE_PAGE_PAT;
    Attributes |= (FirmwareEntry & LARGE_PAGE_PAT) != 0 ? SMALL_PAGE_PAT : 0;
    UINT64 *Table = reinterpret_cast<UINT64 *>(SplitTable);
    const UINT64 Base = FirmwareEntry & LARGE_PAGE_ADDRESS_MASK;
    for (UINT64 Index = 0; Index < LARGE_PAGE_SIZE / PAGE_SIZE; Index++) {
      Table[Index] = (Index == RegisterIndex ? RegisterPage : Base + Index * PAGE_SIZE) | Attributes;
    }
    // Present, writable, user: the 4 KiB entries carry the rest.
    WriteEntry(Entry, SplitTable | (FirmwareEntry & 0x7));
  } else {
    WriteEntry(Entry, RegisterPage | (FirmwareEntry & ~PAGE_ADDRESS_MASK));
  }
  RegisterPageMapped = TRUE;
  return TRUE;
}

VOID UnmapRegisterPage() {
  if (!RegisterPageMapped) {
    return;
  }
  WriteEntry(MappedEntry, FirmwareEntry);
  RegisterPageMapped = FALSE;
  FreeRegisterPages();
}
