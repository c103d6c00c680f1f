// Simple pointer protocol (mouse and other pointing devices).
#pragma once

#include "Uefi/Status.h"

struct EFI_SIMPLE_POINTER_PROTOCOL;

struct EFI_SIMPLE_POINTER_STATE {
  INT32 RelativeMovementX;
  INT32 RelativeMovementY;
  INT32 RelativeMovementZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_STATE) == 16);

struct EFI_SIMPLE_POINTER_MODE {
  UINT64 ResolutionX;
  UINT64 ResolutionY;
  UINT64 ResolutionZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_MODE) == 32);

using EFI_SIMPLE_POINTER_RESET = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_POINTER_PROTOCOL *This,
                                                       BOOLEAN ExtendedVerification);
using EFI_SIMPLE_POINTER_GET_STATE = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_POINTER_PROTOCOL *This,
                                                           EFI_SIMPLE_POINTER_STATE *State);

inline constexpr EFI_GUID EFI_SIMPLE_POINTER_PROTOCOL_GUID = {
    0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_SIMPLE_POINTER_PROTOCOL {
  EFI_SIMPLE_POINTER_RESET Reset;
  EFI_SIMPLE_POINTER_GET_STATE GetState;
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE *Mode;

  static constexpr const EFI_GUID &Guid = EFI_SIMPLE_POINTER_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_POINTER_PROTOCOL, Reset) == 0);
static_assert(sizeof(EFI_SIMPLE_POINTER_PROTOCOL) == 32);
