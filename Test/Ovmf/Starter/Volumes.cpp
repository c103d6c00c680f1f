// The packed test volumes: read from the ESP the starter was booted from,
// kept in pages for the rest of the boot, and handed to the firmware.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Pi/DxeServices.h"
#include "Pi/FirmwareFile.h"
#include "Pi/FirmwareVolume.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimpleFileSystem.h"

namespace {

constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr CHAR16 LOADER_UI_NAME[] = u"CorvaneLoader";

// Searches the configuration tables by GUID. Null means the firmware publishes no such table,
// which InstallTestVolume reports as a setup failure.
DXE_SERVICES *FindDxeServices() {
  const EFI_SYSTEM_TABLE *SystemTable = Starter.SystemTable;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Table = SystemTable->ConfigurationTable[Index];
    if (GuidEquals(Table.VendorGuid, DXE_SERVICES_TABLE_GUID)) {
      return static_cast<DXE_SERVICES *>(Table.VendorTable);
    }
  }
  return nullptr;
}

}  // namespace

// Goes from the starter's image to the device it was loaded from, then to that device's file
// system. Base and Size are written only on success. The status of Open is returned unchanged, as
// ReadOptions depends on EFI_NOT_FOUND to tell a missing file from a failed read.
EFI_STATUS ReadEspFile(const CHAR16 *FileName, VOID **Base, UINTN *Size) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image;
  EFI_STATUS Status = BootServices->HandleProtocol(Starter.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID **>(&Image));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->HandleProtocol(Image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&FileSystem));
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = FileSystem->OpenVolume(FileSystem, &Root);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, FileName, EFI_FILE_MODE_READ, 0);
  // Closed before the status is looked at, so both outcomes release it. An open file does not
  // depend on the directory handle it was opened through.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 FileSize = 0;
  // The length is found by seeking to the end and asking for the position. The seek back to 0 is
  // needed, or the read would start at the end.
  Status = File->SetPosition(File, EFI_FILE_POSITION_END);
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &FileSize);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, 0);
  }
  EFI_PHYSICAL_ADDRESS Pages = 0;
  if (!EFI_ERROR(Status)) {
    // Rounds up to whole pages: 4096 bytes take one page, 4097 take two. The same formula must be
    // used wherever these pages are freed.
    Status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData,
                                         (FileSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &Pages);
  }
  UINTN ReadSize = FileSize;
  if (!EFI_ERROR(Status)) {
    Status = File->Read(File, &ReadSize, reinterpret_cast<VOID *>(Pages));
  }
  File->Close(File);
  // Read can succeed with fewer bytes than asked for and stores the real number in ReadSize, so a
  // short read is turned into an error here.
  if (!EFI_ERROR(Status) && ReadSize != FileSize) {
    Status = EFI_END_OF_FILE;
  }
  if (EFI_ERROR(Status)) {
    // Pages is still 0 when a step before the allocation failed, and then there is nothing to
    // free.
    if (Pages != 0) {
      BootServices->FreePages(Pages, (FileSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
    }
    return Status;
  }
  *Base = reinterpret_cast<VOID *>(Pages);
  *Size = FileSize;
  return EFI_SUCCESS;
}

namespace {

// Joins a three-byte little-endian size: 0x34, 0x12, 0x01 gives 0x011234.
UINTN Size24(const UINT8 *Field) { return Field[0] | (Field[1] << 8) | (Field[2] << 16); }

// Compares the whole name including its terminator, never reading past Bytes. The 13 characters of
// CorvaneLoader thus need 28 bytes, and a longer name that merely begins the same does not match.
BOOLEAN UiNameIs(const UINT8 *Text, UINTN Bytes, const CHAR16 *Name) {
  UINTN Index = 0;
  for (; Name[Index] != 0; Index++) {
    if (2 * Index + 1 >= Bytes || (Text[2 * Index] | (Text[2 * Index + 1] << 8)) != Name[Index]) {
      return FALSE;
    }
  }
  return 2 * Index + 1 < Bytes && Text[2 * Index] == 0 && Text[2 * Index + 1] == 0;
}

// Finds the loader and the payload among the volume's files. The volume
// comes from our own packer; the walk only stays inside its bounds.
VOID FindTestFiles(TEST_VOLUME &Volume) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Volume.Base);
  const auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Bytes);
  // Free space holds the erased value, so a type byte equal to it marks the end of the files.
  const UINT8 Erased = (Header->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  UINTN Offset = Header->HeaderLength;
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Volume.Size) {
    const auto *File = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Bytes + Offset);
    const UINTN FileSize = Size24(File->Size);
    // A size below the header's would stop the walk from advancing properly, and one past the
    // volume's end would lead outside the buffer; either ends the search with what was found so
    // far.
    if (File->Type == Erased || FileSize < sizeof(EFI_FFS_FILE_HEADER) || Offset + FileSize > Volume.Size) {
      return;
    }
    if (GuidEquals(File->Name, TEST_PAYLOAD_FILE_GUID)) {
      Volume.HoldsPayload = TRUE;
    }
    UINTN Section = Offset + sizeof(EFI_FFS_FILE_HEADER);
    while (Section + sizeof(EFI_COMMON_SECTION_HEADER) <= Offset + FileSize) {
      const auto *SectionHeader = reinterpret_cast<const EFI_COMMON_SECTION_HEADER *>(Bytes + Section);
      const UINTN SectionSize = Size24(SectionHeader->Size);
      // Gives up on this file's sections only; the outer loop goes on with the next file.
      if (SectionSize < sizeof(EFI_COMMON_SECTION_HEADER) || Section + SectionSize > Offset + FileSize) {
        break;
      }
      if (SectionHeader->Type == EFI_SECTION_USER_INTERFACE &&
          UiNameIs(Bytes + Section + sizeof(EFI_COMMON_SECTION_HEADER), SectionSize - sizeof(EFI_COMMON_SECTION_HEADER),
                   LOADER_UI_NAME)) {
        Volume.HasLoader = TRUE;
        Volume.LoaderFile = File->Name;
      }
      Section = (Section + SectionSize + FFS_SECTION_ALIGNMENT - 1) & ~(FFS_SECTION_ALIGNMENT - 1);
    }
    // Rounds the file's end up to the next boundary. With an alignment of 8, a file at 72 of 30
    // bytes ends at 102 and the next is looked for at 104.
    Offset = (Offset + FileSize + FFS_FILE_ALIGNMENT - 1) & ~(FFS_FILE_ALIGNMENT - 1);
  }
}

}  // namespace

// Each stage runs only if the one before succeeded, and Step names the latest one, so a single
// report covers them all. The pages are not freed when a later stage fails, since the firmware may
// already have been given the volume.
BOOLEAN InstallTestVolume(TEST_VOLUME &Volume) {
  DXE_SERVICES *DxeServices = FindDxeServices();
  if (DxeServices == nullptr) {
    Fail("setup");
    Put("the system table has no DXE services table");
    EndLine();
    return FALSE;
  }
  const CHAR8 *Step = "reading it from the ESP";
  EFI_STATUS Status = ReadEspFile(Volume.FileName, &Volume.Base, &Volume.Size);
  if (!EFI_ERROR(Status)) {
    FindTestFiles(Volume);
    Step = "ProcessFirmwareVolume";
    Status = DxeServices->ProcessFirmwareVolume(Volume.Base, Volume.Size, &Volume.Handle);
  }
  if (!EFI_ERROR(Status)) {
    Step = "the volume handle's device path";
    Status = Starter.BootServices->HandleProtocol(Volume.Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  reinterpret_cast<VOID **>(&Volume.Path));
  }
  // Checked last, so a volume without the loader has already been handed to the firmware when it
  // is refused. Whether the payload belongs in the volume is left to InstallVolumes.
  if (!EFI_ERROR(Status) && !Volume.HasLoader) {
    Step = "finding the file named CorvaneLoader in it";
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    Fail("setup");
    Put("volume ");
    PutText16(Volume.FileName);
    Put(": ");
    Put(Step);
    Put(" failed with ");
    PutStatus(Status);
    EndLine();
    return FALSE;
  }
  Put("FACT volume ");
  PutText16(Volume.FileName);
  Put(" (");
  PutDecimal(Volume.Size);
  Put(" bytes at ");
  PutHex(reinterpret_cast<UINTN>(Volume.Base));
  Put(") has the device path ");
  PutPath(Volume.Path);
  EndLine();
  return TRUE;
}
