// Device path validation, sizing, copying and joining in boot-services pool.
#pragma once

#include "Uefi/DevicePath.h"

// A path holding only the end-of-entire-path node: 7F FF 04 00.
inline constexpr EFI_DEVICE_PATH_PROTOCOL END_NODE_TEMPLATE = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {static_cast<UINT8>(END_DEVICE_PATH_LENGTH), 0}};

constexpr UINTN MAX_UINTN = ~static_cast<UINTN>(0);

// TRUE when every node before the end-of-entire-path node is at least a
// header long, the running size cannot overflow, file-path nodes end in a
// null character and the end node is exactly 4 bytes.
BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Size in bytes including the end node; 0 for a null or invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The paths returned below are new pool buffers; the caller frees each with
// FreePool. Input paths are never changed or freed. Null means the input
// was invalid or the pool is exhausted, and nothing stays allocated.
EFI_DEVICE_PATH_PROTOCOL *CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The nodes of First, then those of Second, then one end node. Either may
// be null; two null paths give a lone end node.
EFI_DEVICE_PATH_PROTOCOL *JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *First,
                                          const EFI_DEVICE_PATH_PROTOCOL *Second);
