// The loader's stand-in in the launch-cost run: an application with
// CorvaneLoader.efi's file size and sections whose entry returns at once.
// Launching it costs what launching the loader's own image costs, without
// anything the loader then does.
//
// The fillers give it the loader's section sizes: TEXT_FILLER_BYTES of
// read-only data join the entry in .text, DATA_FILLER_BYTES of zeros make
// .data. The build derives both from the built loader and from this image
// built with one byte of each (Test/Ovmf/LaunchCost/StandInLayout.cmake)
// and passes them in as a forced include.
// The link keeps them with /include, as nothing refers to them.
#include "Uefi/SystemTable.h"

// Byte-aligned, so that the filler follows the entry without a gap.
extern "C" __attribute__((aligned(1))) const UINT8 TextFiller[TEXT_FILLER_BYTES] = {};
extern "C" UINT8 DataFiller[DATA_FILLER_BYTES] = {};

extern "C" EFI_STATUS EFIAPI ReturnAtOnceEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
