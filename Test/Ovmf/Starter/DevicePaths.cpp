// The few device-path operations the starter needs, kept apart from the
// loader's own library so that a fault there cannot hide in the test.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Uefi/DevicePathToText.h"

namespace {

// The 4-byte node header and the 16-byte GUID make 20, the length that CheckPayloadSaw expects in
// the payload's file path.
constexpr UINTN FV_FILE_NODE_LENGTH = 4 + sizeof(EFI_GUID);

UINTN NodeLength(const UINT8 *Node) { return Node[2] | (Node[3] << 8); }

}  // namespace

// Returns the size in bytes with the end node included, or 0 for a malformed path. Path must not
// be null and must have an end node, as the walk has no other limit.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  while (!(Bytes[Size] == END_DEVICE_PATH_TYPE && Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    // A length below 4 cannot even cover the node's header, and a length of 0 would keep the loop
    // on the same node forever.
    if (NodeLength(Bytes + Size) < END_DEVICE_PATH_LENGTH) {
      return 0;
    }
    Size += NodeLength(Bytes + Size);
  }
  return Size + END_DEVICE_PATH_LENGTH;
}

// Builds a new path from the volume's nodes, one file node and an end node. The caller owns the
// pool buffer; null means a malformed volume path or a failed allocation.
EFI_DEVICE_PATH_PROTOCOL *FileInVolumePath(const EFI_DEVICE_PATH_PROTOCOL *Volume, const EFI_GUID &File) {
  if (PathSize(Volume) == 0) {
    return nullptr;
  }
  // The volume's end node is dropped, or the path would stop before the file. A volume path of 24
  // bytes gives 20 + 20 + 4 = 44 bytes.
  const UINTN VolumeNodes = PathSize(Volume) - END_DEVICE_PATH_LENGTH;
  UINT8 *Path = nullptr;
  if (EFI_ERROR(Starter.BootServices->AllocatePool(EfiBootServicesData,
                                                   VolumeNodes + FV_FILE_NODE_LENGTH + END_DEVICE_PATH_LENGTH,
                                                   reinterpret_cast<VOID **>(&Path)))) {
    return nullptr;
  }
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(Volume);
  for (UINTN Index = 0; Index < VolumeNodes; Index++) {
    Path[Index] = Source[Index];
  }
  UINT8 *Node = Path + VolumeNodes;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_PIWG_FW_FILE_DP;
  Node[2] = FV_FILE_NODE_LENGTH;
  Node[3] = 0;
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&File);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Node[4 + Index] = Guid[Index];
  }
  UINT8 *End = Node + FV_FILE_NODE_LENGTH;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = END_DEVICE_PATH_LENGTH;
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// A size of 0 compares as equal without reading either pointer.
BOOLEAN BytesEqual(const VOID *First, const VOID *Second, UINTN Size) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index < Size; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID PutPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The firmware's converter never returns on a node of length 0.
  if (Path == nullptr || PathSize(Path) == 0) {
    Put("(no valid device path)");
    return;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (!EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<VOID **>(&ToText)))) {
    CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
    if (Text != nullptr) {
      PutText16(Text);
      // The converter hands over a pool buffer, so it is freed here after printing.
      Starter.BootServices->FreePool(Text);
      return;
    }
  }
  // Reached when the firmware has no converter or the conversion gave null: the raw bytes are
  // printed, so the report still identifies the path.
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  const UINTN Size = PathSize(Path);
  Put("bytes");
  for (UINTN Index = 0; Index < Size; Index++) {
    Put(" ");
    PutHex(Bytes[Index]);
  }
}
