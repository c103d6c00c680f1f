// Device paths for tests, written as readable node descriptions.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Uefi/DevicePath.h"

namespace Fake {

struct Node {
  UINT8 Type;
  UINT8 SubType;
  std::vector<UINT8> Data;
  int Length = -1;  // the Length field when not the true size (for bad nodes)
};

// The nodes laid end to end; Terminate appends the end-of-entire-path node.
inline std::vector<UINT8> BuildPath(std::initializer_list<Node> Nodes, bool Terminate = true) {
  std::vector<UINT8> Path;
  for (const Node &Each : Nodes) {
    const UINTN Length = Each.Length >= 0 ? static_cast<UINTN>(Each.Length) : 4 + Each.Data.size();
    Path.push_back(Each.Type);
    Path.push_back(Each.SubType);
    Path.push_back(static_cast<UINT8>(Length & 0xFF));
    Path.push_back(static_cast<UINT8>(Length >> 8));
    Path.insert(Path.end(), Each.Data.begin(), Each.Data.end());
  }
  if (Terminate) {
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  return Path;
}

inline std::vector<UINT8> GuidBytes(const EFI_GUID &Guid) {
  std::vector<UINT8> Data(sizeof(Guid));
  std::memcpy(Data.data(), &Guid, sizeof(Guid));
  return Data;
}

inline Node PciNode(UINT8 Function, UINT8 Device) { return {HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device}}; }
inline Node AcpiNode() { return {ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}}; }
inline Node UsbNode(UINT8 Port, UINT8 Interface) { return {MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, Interface}}; }
inline Node FvNode(const EFI_GUID &Name) { return {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(Name)}; }
inline Node FvFileNode(const EFI_GUID &Name) { return {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(Name)}; }
inline Node EndInstanceNode() { return {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}}; }

// A file-path node holding Text and its null terminator (UCS-2).
inline Node FilePathNode(const std::u16string &Text) {
  Node Result{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}};
  for (char16_t Unit : Text) {
    Result.Data.push_back(static_cast<UINT8>(Unit & 0xFF));
    Result.Data.push_back(static_cast<UINT8>(Unit >> 8));
  }
  Result.Data.insert(Result.Data.end(), {0, 0});
  return Result;
}

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

}  // namespace Fake
