// The boot-services pool the fuzz targets run on: exact-size buffers, so
// AddressSanitizer sees a byte written past one, with a count of what is
// asked for and what is still held, and a switch that exhausts it.
#pragma once

#include <cstddef>

#include "Uefi/Types.h"

namespace Fuzz {

// Points LoaderGlobals at a boot-services table whose pool is this one and
// clears the counts. Every run starts with it.
void BeginPoolRun(bool Exhausted = false);

size_t PoolRequests();        // AllocatePool calls since BeginPoolRun, failed ones included
size_t OutstandingBuffers();  // allocated and not yet freed
size_t BufferSize(const VOID *Buffer);  // the size of an outstanding buffer; aborts for any other pointer
// Frees a returned buffer through the boot services, as its owner does.
void Release(VOID *Buffer);

}  // namespace Fuzz
