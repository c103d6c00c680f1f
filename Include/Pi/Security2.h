// The security architectural protocol 2 (PI specification, volume 2): the
// DXE core's policy on every image it loads. LoadImage calls
// FileAuthentication with the image's path and contents before it starts
// the image's load; EFI_SUCCESS lets it go on, EFI_SECURITY_VIOLATION loads
// the image but leaves it unable to start, EFI_ACCESS_DENIED refuses it.
// The core keeps the pointer to the record it found, not a copy. Only the
// OVMF test starter uses it.
#pragma once

#include "Uefi/DevicePath.h"

inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

struct EFI_SECURITY2_ARCH_PROTOCOL;

// DevicePath is the path the image was loaded from (null for an image from
// a buffer alone); FileBuffer and FileSize its contents, null and 0 when the
// core has not read them; BootPolicy as given to LoadImage.
using EFI_SECURITY2_FILE_AUTHENTICATION = EFI_STATUS(EFIAPI *)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                VOID *FileBuffer, UINTN FileSize,
                                                                BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;

  static constexpr const EFI_GUID &Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_SECURITY2_ARCH_PROTOCOL, FileAuthentication) == 0);
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
