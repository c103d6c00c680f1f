// CorvaneOptionEditor: the EDK II test platform's stand-in for a person who
// edits the loader's boot options between two boots, a DXE driver that
// writes to the serial port.
//
// At its entry, in the first boot that finds the loader's two options (the
// boot-option library made them in the boot before; the boot manager has
// not read them yet in this one), it gives the option for the loader in
// the second volume another description and other optional data, keeping
// its attributes and path, and takes the option for the loader in the DXE
// volume out of BootOrder; a variable of its own remembers that it did.
// The same boot then shows what the boot-option library makes of that: the
// edited option kept as it is, the other one put back at its place.
//
// The load option's layout, the volumes' and the files' GUIDs are written
// out here, not taken from the product's headers.
#include "Common/DebugConsole.h"
#include "Uefi/SystemTable.h"

namespace {

constexpr CHAR8 PREFIX[] = "CorvaneOptionEditor: ";
constexpr EFI_GUID GLOBAL_VARIABLE = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID EDITOR_VARIABLE = {0x1F6A3B82, 0x5C7D, 0x4E90, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};
constexpr EFI_GUID DXE_VOLUME = {0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
constexpr EFI_GUID COPY_VOLUME = {0x3A9F6C2E, 0x71D4, 0x4B8A, {0x9E, 0x05, 0xC4, 0xB2, 0xD8, 0x1F, 0x6A, 0x97}};
constexpr EFI_GUID LOADER_FILE = {0xB08B403D, 0x827F, 0x4500, {0x86, 0x1C, 0x17, 0xE2, 0x00, 0x54, 0x8B, 0x63}};
constexpr UINT32 NV_BS_RT = 0x7;
constexpr CHAR16 EDITED_MARK[] = u"CorvaneOptionsEdited";
constexpr CHAR16 NEW_DESCRIPTION[] = u"Edited by hand";
constexpr CHAR16 NEW_DATA[] = u"edited";

// EFI_LOAD_OPTION: Attributes (4 bytes), FilePathListLength (2), then the
// description (UCS-2, null-terminated), the path and the optional data.
constexpr UINTN PATH_LENGTH_OFFSET = 4;
constexpr UINTN DESCRIPTION_OFFSET = 6;
// Fv(GUID)/FvFile(GUID) and the end node: two 20-byte nodes and 4 bytes.
constexpr UINTN LOADER_PATH_SIZE = 44;
constexpr UINTN MAX_OPTION = 512;
constexpr UINTN MAX_ORDER = 64;

EFI_RUNTIME_SERVICES *Runtime;

VOID PutBytesOfGuid(UINT8 *Bytes, const EFI_GUID &Guid) {
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(&Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Bytes[Index] = Source[Index];
  }
}

// The loader's path in the volume Volume, as the boot option holds it.
VOID LoaderPath(UINT8 (&Path)[LOADER_PATH_SIZE], const EFI_GUID &Volume) {
  const UINT8 VolumeNode[] = {0x04, 0x07, 0x14, 0x00};
  const UINT8 FileNode[] = {0x04, 0x06, 0x14, 0x00};
  const UINT8 End[] = {0x7F, 0xFF, 0x04, 0x00};
  for (UINTN Index = 0; Index < 4; Index++) {
    Path[Index] = VolumeNode[Index];
    Path[20 + Index] = FileNode[Index];
    Path[40 + Index] = End[Index];
  }
  PutBytesOfGuid(Path + 4, Volume);
  PutBytesOfGuid(Path + 24, LOADER_FILE);
}

VOID OptionName(CHAR16 (&Name)[9], UINT16 Number) {
  constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
  const CHAR16 Boot[] = u"Boot";
  for (UINTN Index = 0; Index < 4; Index++) {
    Name[Index] = Boot[Index];
    Name[4 + Index] = Digits[(Number >> (12 - 4 * Index)) & 0xF];
  }
  Name[8] = 0;
}

// Starts a line of the serial console with the option's name.
VOID PutOptionLine(const CHAR16 (&Name)[9]) {
  Put(PREFIX);
  for (UINTN Index = 0; Index < 8; Index++) {
    PutCharacter(static_cast<CHAR8>(Name[Index]));
  }
}

// The option's path, or nullptr for an option not laid out as the UEFI load option format says.
const UINT8 *OptionPath(const UINT8 *Option, UINTN Size, UINTN *PathSize) {
  if (Size < DESCRIPTION_OFFSET + 2) {
    return nullptr;
  }
  UINTN Offset = DESCRIPTION_OFFSET;
  while (Offset + 1 < Size && (Option[Offset] != 0 || Option[Offset + 1] != 0)) {
    Offset += 2;
  }
  Offset += 2;
  *PathSize = Option[PATH_LENGTH_OFFSET] | (static_cast<UINTN>(Option[PATH_LENGTH_OFFSET + 1]) << 8);
  return Offset + *PathSize <= Size ? Option + Offset : nullptr;
}

BOOLEAN SamePath(const UINT8 *Path, UINTN PathSize, const EFI_GUID &Volume) {
  UINT8 Wanted[LOADER_PATH_SIZE];
  LoaderPath(Wanted, Volume);
  if (PathSize != LOADER_PATH_SIZE) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < LOADER_PATH_SIZE; Index++) {
    if (Path[Index] != Wanted[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Writes Boot#### anew: its attributes and path, the new description and data.
EFI_STATUS Rewrite(CHAR16 (&Name)[9], const UINT8 *Option, const UINT8 *Path, UINTN PathSize) {
  UINT8 Edited[MAX_OPTION];
  UINTN Size = 0;
  for (; Size < DESCRIPTION_OFFSET; Size++) {
    Edited[Size] = Option[Size];
  }
  const UINT8 *Description = reinterpret_cast<const UINT8 *>(NEW_DESCRIPTION);
  for (UINTN Index = 0; Index < sizeof(NEW_DESCRIPTION); Index++) {
    Edited[Size++] = Description[Index];
  }
  for (UINTN Index = 0; Index < PathSize; Index++) {
    Edited[Size++] = Path[Index];
  }
  const UINT8 *Data = reinterpret_cast<const UINT8 *>(NEW_DATA);
  for (UINTN Index = 0; Index < sizeof(NEW_DATA); Index++) {
    Edited[Size++] = Data[Index];
  }
  return Runtime->SetVariable(Name, const_cast<EFI_GUID *>(&GLOBAL_VARIABLE), NV_BS_RT, Size, Edited);
}

VOID Edit() {
  UINT8 Mark = 0;
  UINTN Size = sizeof(Mark);
  if (!EFI_ERROR(Runtime->GetVariable(const_cast<CHAR16 *>(EDITED_MARK), const_cast<EFI_GUID *>(&EDITOR_VARIABLE),
                                      nullptr, &Size, &Mark))) {
    Put(PREFIX);
    Put("the options were edited in an earlier boot");
    EndLine();
    return;
  }
  UINT16 Order[MAX_ORDER];
  UINTN OrderSize = sizeof(Order);
  UINT32 OrderAttributes = 0;
  if (EFI_ERROR(Runtime->GetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&GLOBAL_VARIABLE),
                                     &OrderAttributes, &OrderSize, Order))) {
    OrderSize = 0;
  }
  const UINTN Count = OrderSize / sizeof(UINT16);
  INTN Removed = -1;
  INTN Rewritten = -1;
  UINT8 Copy[MAX_OPTION];
  const UINT8 *CopyPath = nullptr;
  UINTN CopyPathSize = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 Name[9];
    OptionName(Name, Order[Index]);
    UINT8 Option[MAX_OPTION];
    UINTN OptionSize = sizeof(Option);
    if (EFI_ERROR(Runtime->GetVariable(Name, const_cast<EFI_GUID *>(&GLOBAL_VARIABLE), nullptr, &OptionSize, Option))) {
      continue;
    }
    UINTN PathSize = 0;
    const UINT8 *Path = OptionPath(Option, OptionSize, &PathSize);
    if (Path == nullptr) {
      continue;
    }
    if (Removed < 0 && SamePath(Path, PathSize, DXE_VOLUME)) {
      Removed = static_cast<INTN>(Index);
    } else if (Rewritten < 0 && SamePath(Path, PathSize, COPY_VOLUME)) {
      Rewritten = static_cast<INTN>(Index);
      for (UINTN Byte = 0; Byte < OptionSize; Byte++) {
        Copy[Byte] = Option[Byte];
      }
      CopyPath = Copy + (Path - Option);
      CopyPathSize = PathSize;
    }
  }
  if (Removed < 0 || Rewritten < 0) {
    Put(PREFIX);
    Put("the loader's two options are not both in BootOrder yet; nothing edited");
    EndLine();
    return;
  }
  CHAR16 CopyName[9];
  OptionName(CopyName, Order[Rewritten]);
  EFI_STATUS Status = Rewrite(CopyName, Copy, CopyPath, CopyPathSize);
  PutOptionLine(CopyName);
  Put(" given the description \"Edited by hand\" and the data \"edited\": ");
  PutStatus(Status);
  EndLine();
  const UINT16 Number = Order[Removed];
  for (UINTN Index = static_cast<UINTN>(Removed); Index + 1 < Count; Index++) {
    Order[Index] = Order[Index + 1];
  }
  Status = Runtime->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&GLOBAL_VARIABLE),
                                           OrderAttributes, (Count - 1) * sizeof(UINT16), Order);
  CHAR16 Name[9];
  OptionName(Name, Number);
  PutOptionLine(Name);
  Put(" taken out of BootOrder: ");
  PutStatus(Status);
  EndLine();
  Status = Runtime->SetVariable(const_cast<CHAR16 *>(EDITED_MARK), const_cast<EFI_GUID *>(&EDITOR_VARIABLE), NV_BS_RT,
                                sizeof(Mark), &Mark);
  if (EFI_ERROR(Status)) {
    Put(PREFIX);
    Put("its mark cannot be set: ");
    PutStatus(Status);
    EndLine();
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI OptionEditorEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Runtime = SystemTable->RuntimeServices;
  Edit();
  // Nothing stays resident.
  return EFI_NOT_STARTED;
}
