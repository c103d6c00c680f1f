// Stores to memory-mapped platform registers. Boot services run with
// physical addresses identity-mapped, so an address is used as a pointer.
#pragma once

#include "Uefi/Types.h"

#if defined(CORVANE_HOST_BUILD)
// Host builds have no such register: the test firmware observes the store.
void HostMmioWrite8(UINTN Address, UINT8 Value);
inline void MmioWrite8(UINTN Address, UINT8 Value) { HostMmioWrite8(Address, Value); }
#else
inline void MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }
#endif
