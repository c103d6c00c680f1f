// A boot-services table for benchmarks whose pool is the C library's
// malloc and free (64-byte aligned, see Benchmarks.h). The fake
// firmware's pool keeps exact accounting of every buffer and never reuses
// freed memory, so through it the bookkeeping, not the device path code,
// would dominate the time measured. Only AllocatePool and FreePool are set;
// the device path code calls nothing else.
#pragma once

#include <cstdlib>

#include "Benchmarks.h"
#include "Binding/LoaderGlobals.h"

namespace Bench {

inline EFI_STATUS EFIAPI MallocAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = AllocateAligned(Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

inline EFI_STATUS EFIAPI MallocFreePool(VOID *Buffer) {
  FreeAligned(Buffer);
  return EFI_SUCCESS;
}

// Points LoaderGlobals at the malloc pool for the rest of the process.
inline void UseMallocPool() {
  static EFI_BOOT_SERVICES Table = [] {
    EFI_BOOT_SERVICES Services{};
    Services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    Services.AllocatePool = MallocAllocatePool;
    Services.FreePool = MallocFreePool;
    return Services;
  }();
  LoaderGlobals = {};
  LoaderGlobals.BootServices = &Table;
}

}  // namespace Bench
