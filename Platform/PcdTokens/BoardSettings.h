// The three 8-bit settings behind PCD tokens 831 to 833, as
// CorvaneLoaderPkg/CorvaneLoaderPkg.dec declares them: a board that wants
// its own token space or token numbers changes both and builds the driver
// again.
#pragma once

#include "Uefi/Types.h"

struct BOARD_SETTING {
  EFI_GUID TokenSpace;
  UINTN TokenNumber;
};

// gCorvaneLoaderPkgTokenSpaceGuid of CorvaneLoaderPkg.dec.
inline constexpr EFI_GUID CORVANE_BOARD_TOKEN_SPACE = {
    0x5E0A3C71, 0x9B2D, 0x4F86, {0xA4, 0xC3, 0x7D, 0x19, 0xE2, 0xB0, 0x5F, 0x48}};

// Tokens 831, 832 and 833, in that order.
inline constexpr BOARD_SETTING BOARD_SETTINGS[] = {
    {CORVANE_BOARD_TOKEN_SPACE, 0x33F},  // PcdLoaderSetting831
    {CORVANE_BOARD_TOKEN_SPACE, 0x340},  // PcdLoaderSetting832
    {CORVANE_BOARD_TOKEN_SPACE, 0x341},  // PcdLoaderSetting833
};
