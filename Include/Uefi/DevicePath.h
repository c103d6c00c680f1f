// Device path protocol: the node header and the text-to-device-path service.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Every node starts with this header. Nodes are packed end to end with no
// alignment, so the length is two bytes read one by one.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];

  // The device path protocol on a handle is the path itself: the interface
  // pointer points at the first node.
  static constexpr const EFI_GUID &Guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1, "nodes may start at any address");

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 HW_MEMMAP_DP = 0x03;
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 MSG_USB_DP = 0x05;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

constexpr UINTN END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};

// Both converters return a pool buffer that the caller frees with FreePool,
// or null when the text does not parse.
using EFI_DEVICE_PATH_FROM_TEXT_NODE = EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *)(const CHAR16 *TextDeviceNode);
using EFI_DEVICE_PATH_FROM_TEXT_PATH = EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *)(const CHAR16 *TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;

  static constexpr const EFI_GUID &Guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);
