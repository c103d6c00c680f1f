// Where the test payload's report lines go besides QEMU's debug console:
// the firmware's console, set at entry (null: the debug console alone).
#pragma once

#include "Uefi/SimpleTextOutput.h"

extern EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *PayloadConsole;
