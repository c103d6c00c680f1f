// Device paths for tests, written as readable node descriptions.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Uefi/DevicePath.h"

namespace Fake {

// Node types and subtypes from the UEFI specification's device path
// chapter, written out here so that the paths a test builds do not rest on
// the loader's own definitions: a wrong value there shows as a path the
// loader misreads.
namespace NodeKind {
constexpr UINT8 HARDWARE = 0x01, HARDWARE_PCI = 0x01;
constexpr UINT8 ACPI = 0x02, ACPI_PLAIN = 0x01;
constexpr UINT8 MESSAGING = 0x03, MESSAGING_USB = 0x05;
constexpr UINT8 MEDIA = 0x04, MEDIA_FILE_PATH = 0x04, MEDIA_FV_FILE = 0x06, MEDIA_FV = 0x07;
constexpr UINT8 END = 0x7F, END_INSTANCE = 0x01, END_ENTIRE = 0xFF;
constexpr UINT8 END_LENGTH = 4;
}  // namespace NodeKind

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
    Path.insert(Path.end(), {NodeKind::END, NodeKind::END_ENTIRE, NodeKind::END_LENGTH, 0});
  }
  return Path;
}

inline std::vector<UINT8> GuidBytes(const EFI_GUID &Guid) {
  std::vector<UINT8> Data(sizeof(Guid));
  std::memcpy(Data.data(), &Guid, sizeof(Guid));
  return Data;
}

inline Node PciNode(UINT8 Function, UINT8 Device) { return {NodeKind::HARDWARE, NodeKind::HARDWARE_PCI, {Function, Device}}; }
inline Node AcpiNode() { return {NodeKind::ACPI, NodeKind::ACPI_PLAIN, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}}; }
inline Node UsbNode(UINT8 Port, UINT8 Interface) { return {NodeKind::MESSAGING, NodeKind::MESSAGING_USB, {Port, Interface}}; }
inline Node FvNode(const EFI_GUID &Name) { return {NodeKind::MEDIA, NodeKind::MEDIA_FV, GuidBytes(Name)}; }
inline Node FvFileNode(const EFI_GUID &Name) { return {NodeKind::MEDIA, NodeKind::MEDIA_FV_FILE, GuidBytes(Name)}; }
inline Node EndInstanceNode() { return {NodeKind::END, NodeKind::END_INSTANCE, {}}; }

// A file-path node holding Text and its null terminator (UCS-2).
inline Node FilePathNode(const std::u16string &Text) {
  Node Result{NodeKind::MEDIA, NodeKind::MEDIA_FILE_PATH, {}};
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
