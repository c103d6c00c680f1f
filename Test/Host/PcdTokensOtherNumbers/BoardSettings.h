// A board whose three settings are numbered otherwise than 831 to 833, in
// a token space of its own, for the provider's host test: a provider that
// passed the loader's token number on in place of the setting's shows here.
#pragma once

#include "Uefi/Types.h"

struct BOARD_SETTING {
  EFI_GUID TokenSpace;
  UINTN TokenNumber;
};

inline constexpr EFI_GUID OTHER_BOARD_TOKEN_SPACE = {
    0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

inline constexpr BOARD_SETTING BOARD_SETTINGS[] = {
    {OTHER_BOARD_TOKEN_SPACE, 0x3},
    {OTHER_BOARD_TOKEN_SPACE, 0x7},
    {OTHER_BOARD_TOKEN_SPACE, 0x1F2},
};
