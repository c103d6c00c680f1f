// The guard controls: the loader itself, started through an entry of its
// own that hands it a copy of the boot services table in which LoadImage
// and FreePool first do one thing EDK II's memory-safety guards must stop
// at the very instruction. GUARD_CONTROL (a compile definition) picks it:
//
//   1 tail      an 8-byte store at the end of the joined payload path,
//               rounded up to 8, before the payload is loaded
//   2 head      an 8-byte store just below the path's pool block (the
//               block's 24-byte pool header lies between the path and the
//               head guard page), before the payload is loaded
//   3 freed     an 8-byte read of the path just after the loader freed it
//   4 null      an 8-byte read at address 0x10, before the payload is loaded
//   5 stack     a recursion with 1 KiB frames, before the payload is loaded
//
// Each says on the serial port, before it faults, the address it is about
// to touch (and for the stack, the DXE stack's block from the firmware's
// hand-off blocks), so that the test can hold the exception dump's CR2
// against it. Test-only: the shipped image is CorvaneLoader.efi.
#include "Common/DebugConsole.h"
#include "Uefi/DevicePath.h"
#include "Uefi/SystemTable.h"

#ifndef GUARD_CONTROL
#error "GUARD_CONTROL names the control: 1 tail, 2 head, 3 freed, 4 null, 5 stack"
#endif

extern "C" EFI_STATUS EFIAPI LoaderEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);

namespace {

// Written out here, from the PI specification: the hand-off block list's
// configuration table, and the memory allocation hob that names the stack.
constexpr EFI_GUID HOB_LIST_GUID = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID HOB_STACK_GUID = {0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}};
constexpr UINT16 HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 HOB_TYPE_END_OF_LIST = 0xFFFF;

struct HOB_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
struct HOB_MEMORY_ALLOCATION {
  HOB_HEADER Header;
  EFI_GUID Name;
  UINT64 MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(HOB_HEADER) == 8);
static_assert(__builtin_offsetof(HOB_MEMORY_ALLOCATION, MemoryBaseAddress) == 24);
static_assert(__builtin_offsetof(HOB_MEMORY_ALLOCATION, MemoryLength) == 32);

constexpr UINTN POOL_HEADER_BYTES = 24;  // EDK II's POOL_HEAD before every pool block
constexpr UINTN STACK_FRAME_WORDS = 128;       // 1 KiB a level
constexpr UINT64 STACK_LEVELS_AT_MOST = 65536;  // 64 MiB: far more than any DXE stack

EFI_SYSTEM_TABLE ControlSystemTable;
EFI_BOOT_SERVICES ControlBootServices;
EFI_IMAGE_LOAD FirmwareLoadImage;
EFI_FREE_POOL FirmwareFreePool;
const VOID *JoinedPath;

BOOLEAN SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  const auto *A = reinterpret_cast<const UINT8 *>(&Left);
  const auto *B = reinterpret_cast<const UINT8 *>(&Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The path's size up to and with its end node, walked here rather than
// with the loader's library.
UINTN PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Node = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    const UINTN Length = Node[2] | (static_cast<UINTN>(Node[3]) << 8);
    Size += Length;
    if ((Node[0] == 0x7F && Node[1] == 0xFF) || Length < 4) {
      return Size;
    }
    Node += Length;
  }
}

VOID Announce(const CHAR8 *What, UINT64 Address) {
  Put("GUARD-CONTROL ");
  Put(What);
  Put(" at ");
  PutHex(Address);
  EndLine();
}

}  // namespace

// The faulting accesses, each a function of its own so that the dump's RIP
// names it in the map file.
extern "C" __attribute__((noinline)) VOID GuardControlStore(UINT64 Address) {
  *reinterpret_cast<volatile UINT64 *>(Address) = 0xC0C0C0C0C0C0C0C0;
}

extern "C" __attribute__((noinline)) UINT64 GuardControlRead(UINT64 Address) {
  return *reinterpret_cast<volatile const UINT64 *>(Address);
}

// Every word of the frame is written, and one is read after the call, so
// that the compiler keeps the whole frame and cannot make the call a jump.
extern "C" __attribute__((noinline)) UINT64 GuardControlRecurse(UINT64 Depth) {
  volatile UINT64 Frame[STACK_FRAME_WORDS];
  for (UINTN Index = STACK_FRAME_WORDS; Index > 0; Index--) {
    Frame[Index - 1] = Depth;
  }
  if (Depth > STACK_LEVELS_AT_MOST) {
    return 0;
  }
  return GuardControlRecurse(Depth + 1) + Frame[Depth % STACK_FRAME_WORDS];
}

namespace {

VOID AnnounceStack() {
  for (UINTN Index = 0; Index < ControlSystemTable.NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = ControlSystemTable.ConfigurationTable[Index];
    if (!SameGuid(Entry.VendorGuid, HOB_LIST_GUID)) {
      continue;
    }
    for (const auto *Hob = static_cast<const UINT8 *>(Entry.VendorTable);;) {
      const auto *Header = reinterpret_cast<const HOB_HEADER *>(Hob);
      if (Header->HobType == HOB_TYPE_END_OF_LIST || Header->HobLength < sizeof(HOB_HEADER)) {
        break;
      }
      const auto *Allocation = reinterpret_cast<const HOB_MEMORY_ALLOCATION *>(Hob);
      if (Header->HobType == HOB_TYPE_MEMORY_ALLOCATION && SameGuid(Allocation->Name, HOB_STACK_GUID)) {
        Put("GUARD-CONTROL stack block at ");
        PutHex(Allocation->MemoryBaseAddress);
        Put(" length ");
        PutHex(Allocation->MemoryLength);
        EndLine();
      }
      Hob += Header->HobLength;
    }
  }
  volatile UINT8 Here = 0;
  Announce("recursion from", reinterpret_cast<UINT64>(&Here));
}

EFI_STATUS EFIAPI ControlLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                   EFI_HANDLE *ImageHandle) {
  JoinedPath = DevicePath;
  const UINT64 Path = reinterpret_cast<UINT64>(DevicePath);
  if (GUARD_CONTROL == 1 || GUARD_CONTROL == 2) {
    Put("GUARD-CONTROL path at ");
    PutHex(Path);
    Put(", ");
    PutDecimal(PathBytes(DevicePath));
    Put(" bytes");
    EndLine();
  }
  if (GUARD_CONTROL == 1) {
    const UINT64 End = Path + ((PathBytes(DevicePath) + 7) & ~static_cast<UINT64>(7));
    Announce("store", End);
    GuardControlStore(End);
  } else if (GUARD_CONTROL == 2) {
    const UINT64 Below = Path - POOL_HEADER_BYTES - sizeof(UINT64);
    Announce("store", Below);
    GuardControlStore(Below);
  } else if (GUARD_CONTROL == 4) {
    Announce("read", 0x10);
    GuardControlRead(0x10);
  } else if (GUARD_CONTROL == 5) {
    AnnounceStack();
    GuardControlRecurse(0);
  }
  if (GUARD_CONTROL != 3) {
    Put("GUARD-CONTROL went on: no fault");
    EndLine();
  }
  return FirmwareLoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI ControlFreePool(VOID *Buffer) {
  const EFI_STATUS Status = FirmwareFreePool(Buffer);
  if (GUARD_CONTROL == 3 && Buffer == JoinedPath && JoinedPath != nullptr) {
    Announce("read after free", reinterpret_cast<UINT64>(Buffer));
    GuardControlRead(reinterpret_cast<UINT64>(Buffer));
    Put("GUARD-CONTROL went on: no fault");
    EndLine();
  }
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI GuardControlEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CopyBytes(&ControlSystemTable, SystemTable, sizeof(ControlSystemTable));
  CopyBytes(&ControlBootServices, SystemTable->BootServices, sizeof(ControlBootServices));
  FirmwareLoadImage = ControlBootServices.LoadImage;
  FirmwareFreePool = ControlBootServices.FreePool;
  ControlBootServices.LoadImage = ControlLoadImage;
  ControlBootServices.FreePool = ControlFreePool;
  ControlSystemTable.BootServices = &ControlBootServices;
  return LoaderEntryPoint(ImageHandle, &ControlSystemTable);
}
