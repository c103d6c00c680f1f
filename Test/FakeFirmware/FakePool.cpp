// The boot-services pool with exact accounting: every buffer's type and
// size, double frees and frees of pointers the pool never handed out.
#include <cstring>

#include "FakeFirmware.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FAKE_POOL_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#endif
#endif
#ifndef FAKE_POOL_POISON
#define FAKE_POOL_POISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace Fake {

// Fresh pool memory is filled with this, so a reader of bytes that were
// never written sees garbage, as on real firmware.
constexpr UINT8 POOL_FILL = 0xAF;

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Record("AllocatePool " + std::to_string(Type) + " " + std::to_string(Size));
  if (Buffer == nullptr) {
    Fault("AllocatePool without a place for the buffer");
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = Poison<VOID *>();
  if (auto Injected = Fallible("AllocatePool", std::to_string(Size))) {
    return *Injected;
  }
  if (Type >= EfiMaxMemoryType || Type == EfiPersistentMemory) {
    return EFI_INVALID_PARAMETER;
  }
  // Exactly Size bytes, so a sanitizer sees any access past the end.
  auto Storage = std::make_unique<UINT8[]>(Size == 0 ? 1 : Size);
  std::memset(Storage.get(), POOL_FILL, Size);
  *Buffer = Storage.get();
  Pool[Storage.get()] = Allocation{Type, Size, CurrentService.empty() ? "AllocatePool" : CurrentService};
  PoolStorage.push_back(std::move(Storage));
  return PoolSuccessStatus;
}

EFI_STATUS FakeFirmware::FreePool(VOID *Buffer) {
  auto It = Pool.find(Buffer);
  Record("FreePool " + (It == Pool.end() ? std::string("foreign") : std::to_string(It->second.Size)));
  if (It == Pool.end()) {
    Fault("FreePool of a pointer the pool never allocated");
    return EFI_INVALID_PARAMETER;
  }
  if (It->second.Freed) {
    Fault("FreePool of a buffer already freed");
    return EFI_INVALID_PARAMETER;
  }
  // A refused free leaves the buffer allocated.
  if (auto Injected = Fallible("FreePool", std::to_string(It->second.Size), It->second.Origin)) {
    return *Injected;
  }
  It->second.Freed = true;
  // Freed memory stays reserved so a second free is recognised; under
  // AddressSanitizer a use after free is caught too.
  FAKE_POOL_POISON(Buffer, It->second.Size);
  return EFI_SUCCESS;
}

UINTN FakeFirmware::OutstandingAllocations() const {
  UINTN Count = 0;
  for (const auto &[Buffer, Entry] : Pool) {
    Count += Entry.Freed ? 0 : 1;
  }
  return Count;
}

UINTN FakeFirmware::OutstandingBytes() const {
  UINTN Total = 0;
  for (const auto &[Buffer, Entry] : Pool) {
    Total += Entry.Freed ? 0 : Entry.Size;
  }
  return Total;
}

}  // namespace Fake
