// Device-path-to-text protocol: the UEFI text form of a path, for reports.
#pragma once

#include "Uefi/DevicePath.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

// Both return a pool buffer that the caller frees with FreePool, or null.
using EFI_DEVICE_PATH_TO_TEXT_NODE = CHAR16 *(EFIAPI *)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
using EFI_DEVICE_PATH_TO_TEXT_PATH = CHAR16 *(EFIAPI *)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                        BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;

  static constexpr const EFI_GUID &Guid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8);
