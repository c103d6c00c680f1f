#include "DevicePath.h"

#include "BootPool.h"

namespace {

// Length is little-endian and nodes are unaligned, so it is read bytewise.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

bool IsEndOfEntirePath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            NodeLength(Node));
}

// A file-path node holds a null-terminated UCS-2 string: its last two bytes
// are zero. For a 4-byte node those are its own length field.
bool FilePathNodeIsTerminated(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length) {
  const UINT8 *Last = reinterpret_cast<const UINT8 *>(Node) + Length - 2;
  return Last[0] == 0 && Last[1] == 0;
}

}  // namespace

BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DevicePathSize(Path) != 0 ? TRUE : FALSE; }

// Validation and sizing are one walk: every valid path is at least its
// 4-byte end node long, so a size of 0 is left to mean "not valid".
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    return 0;
  }
  UINTN Total = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!IsEndOfEntirePath(Node)) {
    const UINTN Length = NodeLength(Node);
    // Unreachable for a path held in memory, so no test takes them: the
    // two overflow checks of the running size. Total is a distance within
    // the address space and a node adds at most 0xFFFF, so the walk would
    // leave mapped memory long before the size could wrap.
    if (Length < END_DEVICE_PATH_LENGTH || Length > MAX_UINTN - Total) {
      return 0;
    }
    Total += Length;
    // Unreachable as well, for the same reason.
    if (Total > MAX_UINTN - END_DEVICE_PATH_LENGTH) {
      return 0;
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP &&
        !FilePathNodeIsTerminated(Node, Length)) {
      return 0;
    }
    Node = NextNode(Node);
  }
  // Total is now the distance from Path to its end node.
  return NodeLength(Node) == END_DEVICE_PATH_LENGTH ? Total + END_DEVICE_PATH_LENGTH : 0;
}

EFI_DEVICE_PATH_PROTOCOL *CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN Size = DevicePathSize(Path);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateBootPoolCopy(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *First,
                                          const EFI_DEVICE_PATH_PROTOCOL *Second) {
  // A missing path has no nodes: it joins as a lone end node.
  if (First == nullptr) {
    First = &END_NODE_TEMPLATE;
  }
  if (Second == nullptr) {
    Second = &END_NODE_TEMPLATE;
  }
  // A size of 0 means the path is invalid.
  const UINTN Size1 = DevicePathSize(First);
  const UINTN Size2 = DevicePathSize(Second);
  // Unreachable too: two paths in memory cannot together outgrow the
  // address space, so the overflow check after the validity checks holds.
  if (Size1 == 0 || Size2 == 0 || Size2 - END_DEVICE_PATH_LENGTH > MAX_UINTN - Size1) {
    return nullptr;
  }
  auto *Joined = static_cast<UINT8 *>(AllocateBootPool(Size1 + Size2 - END_DEVICE_PATH_LENGTH));
  if (Joined == nullptr) {
    return nullptr;
  }
  // The second copy lands on the end node of the first: one end node stays.
  CopyBytes(Joined, First, Size1);
  CopyBytes(Joined + Size1 - END_DEVICE_PATH_LENGTH, Second, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Joined);
}
