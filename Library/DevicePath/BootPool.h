// Boot-services pool allocation and an overlap-safe byte copy.
#pragma once

#include "Uefi/Types.h"

// A buffer of EfiBootServicesData pool that the caller frees with FreePool,
// or null when AllocatePool fails. A warning status counts as success.
VOID *AllocateBootPool(UINTN Size);

// AllocateBootPool followed by a copy of Size bytes from Source.
VOID *AllocateBootPoolCopy(UINTN Size, const VOID *Source);

// Copies Length bytes, correct for overlapping ranges; returns Destination.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
