// CorvanePlatformDriver: a DXE driver in the firmware's own volume that
// provides what a board provides for CorvaneLoader (the pre-launch hook, the
// screen-region service, PCD tokens 831 to 833), records every call the
// loader makes, and tells that account on the serial port when the loader
// signals ready-to-boot, before its payload starts. At every start of the
// payload's file it also reports the TPM's event log and PCRs (TpmReport.cpp).
//
// It is built from the OVMF starter's stand-ins and recorders (Starter.h):
// the driver fills the starter's globals at its entry, and the stand-ins add
// to the one trace as they do there.
#pragma once

#include "Starter.h"

// Puts the board's PCD record in front of the firmware's PCD protocol, on
// the firmware's own handle (or alone, when the firmware has none): tokens
// 831 to 833 are 8-bit values held here, every Set8 is added to the trace,
// and every other call and token is passed on to the firmware's protocol.
EFI_STATUS FrontFirmwarePcd();

// The value the record holds for one of its tokens.
UINT8 PcdRecordValue(UINTN TokenNumber);

// Whether Image was loaded from the payload's file (FvFile(FBB3F083-...)),
// whichever volume holds it; a LOADED_IMAGE_MATCH.
BOOLEAN IsPayloadFile(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *Context);

// Wraps the boot services' StartImage so that each start of the payload's
// file is preceded by the TPM report on the serial port.
VOID InstallTpmReport();
