// Report lines of the OVMF test images, written to QEMU's debug console
// (I/O port 0xE9), which the runner captures to a file. The firmware's own
// console and its exception dumps go to the serial port instead, so the
// reports never mix with them.
//
// Every character goes through PutCharacter, of which each image links one
// definition: Common/DebugPort.cpp (the debug console alone, the starters),
// the test payload's (the debug console and the firmware's console) or the
// platform driver's (the serial port, which is all a plain QEMU command
// line shows).
#pragma once

#include "Uefi/Status.h"

VOID PutCharacter(CHAR8 Character);
VOID PutDebugPortCharacter(CHAR8 Character);  // QEMU's debug console, port 0xE9

VOID Put(const CHAR8 *Text);
VOID PutText16(const CHAR16 *Text);  // UCS-2, non-ASCII units as '?'
VOID PutDecimal(UINT64 Value);
VOID PutHex(UINT64 Value);           // 0x-prefixed, upper case
VOID PutGuid(const EFI_GUID &Guid);
VOID PutStatus(EFI_STATUS Status);   // name and value, "EFI_NOT_FOUND (0x800000000000000E)"
VOID EndLine();
