/** @file
  CorvaneBootOptionLib: registers a Boot#### option for each firmware volume
  that holds CorvaneLoader and its payload, and finds the options it made
  before again by their path.

  Copyright (c) 2026 - 2027, the CorvaneLoader project. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Uefi.h>
#include <Guid/GlobalVariable.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FirmwareVolumeBlock.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CorvaneBootOptionLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootManagerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

///
/// The Boot#### options the variable store holds, with the numbers in use.
///
typedef struct {
  EFI_BOOT_MANAGER_LOAD_OPTION    *Options;  ///< every Boot#### that parses, and those this call made
  UINTN                           Count;
  UINTN                           Capacity;
  UINT8                           *Used;     ///< one bit per option number that may not be given out
} CORVANE_BOOT_OPTIONS;

///
/// How a volume is named in messages: Fv(<name>) or its address.
///
typedef struct {
  CHAR16    Text[64];
} CORVANE_VOLUME_LABEL;

/**
  Returns whether Name is "Boot####" with four upper-case hex digits, the
  name of a boot option variable, and its number.

  @param[in]  Name          A variable name, null-terminated.
  @param[out] OptionNumber  The #### of the name.

  @retval TRUE   Name is a boot option's.
  @retval FALSE  It is not.
**/
STATIC
BOOLEAN
IsBootOptionName (
  IN  CONST CHAR16  *Name,
  OUT UINT16        *OptionNumber
  )
{
  UINTN   Index;
  UINT16  Number;
  CHAR16  Digit;

  if (StrnCmp (Name, L"Boot", 4) != 0) {
    return FALSE;
  }

  Number = 0;
  for (Index = 4; Index < 8; Index++) {
    Digit = Name[Index];
    if ((Digit >= L'0') && (Digit <= L'9')) {
      Number = (UINT16)(Number * 16 + (Digit - L'0'));
    } else if ((Digit >= L'A') && (Digit <= L'F')) {
      Number = (UINT16)(Number * 16 + (Digit - L'A' + 10));
    } else {
      return FALSE;
    }
  }

  if (Name[8] != L'\0') {
    return FALSE;
  }

  *OptionNumber = Number;
  return TRUE;
}

/**
  Marks an option number as one that may not be given to a new option.

  @param[in,out] BootOptions   The options of the store.
  @param[in]     OptionNumber  The number.
**/
STATIC
VOID
MarkOptionNumberUsed (
  IN OUT CORVANE_BOOT_OPTIONS  *BootOptions,
  IN     UINT16                OptionNumber
  )
{
  BootOptions->Used[OptionNumber / 8] |= (UINT8)(1 << (OptionNumber % 8));
}

/**
  Adds a load option to the collection, which then owns what it points to.

  @param[in,out] BootOptions  The options of the store.
  @param[in]     Option       The option, copied by value.

  @retval EFI_SUCCESS           The option is in the collection.
  @retval EFI_OUT_OF_RESOURCES  No pool for it; the caller still owns it.
**/
STATIC
EFI_STATUS
AppendBootOption (
  IN OUT CORVANE_BOOT_OPTIONS                *BootOptions,
  IN     CONST EFI_BOOT_MANAGER_LOAD_OPTION  *Option
  )
{
  EFI_BOOT_MANAGER_LOAD_OPTION  *Grown;
  UINTN                         Capacity;

  if (BootOptions->Count == BootOptions->Capacity) {
    Capacity = BootOptions->Capacity * 2 + 8;
    Grown    = ReallocatePool (
                 BootOptions->Capacity * sizeof (EFI_BOOT_MANAGER_LOAD_OPTION),
                 Capacity * sizeof (EFI_BOOT_MANAGER_LOAD_OPTION),
                 BootOptions->Options
                 );
    if (Grown == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    BootOptions->Options  = Grown;
    BootOptions->Capacity = Capacity;
  }

  CopyMem (&BootOptions->Options[BootOptions->Count], Option, sizeof (*Option));
  BootOptions->Count++;
  return EFI_SUCCESS;
}

/**
  Frees what CollectBootOptions () and AppendBootOption () allocated.

  @param[in,out] BootOptions  The options of the store.
**/
STATIC
VOID
FreeBootOptions (
  IN OUT CORVANE_BOOT_OPTIONS  *BootOptions
  )
{
  if (BootOptions->Options != NULL) {
    EfiBootManagerFreeLoadOptions (BootOptions->Options, BootOptions->Count);
  }

  if (BootOptions->Used != NULL) {
    FreePool (BootOptions->Used);
  }

  ZeroMem (BootOptions, sizeof (*BootOptions));
}

/**
  Reads every Boot#### variable of the store, those BootOrder lists and
  those it does not, and notes every number a new option must not take:
  those of the variables, of BootOrder's entries and of BootNext.
  EfiBootManagerGetLoadOptions () would give only the options BootOrder
  lists, and a new option numbered by the boot manager could overwrite one
  it does not list.

  @param[out] BootOptions  The options of the store; the caller frees them
                           with FreeBootOptions ().

  @retval EFI_SUCCESS           The store was read.
  @retval EFI_OUT_OF_RESOURCES  No pool for the collection.
  @retval Others                GetNextVariableName () failed.
**/
STATIC
EFI_STATUS
CollectBootOptions (
  OUT CORVANE_BOOT_OPTIONS  *BootOptions
  )
{
  EFI_STATUS                    Status;
  CHAR16                        *Name;
  CHAR16                        *Grown;
  UINTN                         NameSize;
  UINTN                         Size;
  EFI_GUID                      Guid;
  UINT16                        OptionNumber;
  UINT16                        *Numbers;
  UINTN                         NumbersSize;
  UINTN                         Index;
  EFI_BOOT_MANAGER_LOAD_OPTION  Option;

  ZeroMem (BootOptions, sizeof (*BootOptions));
  BootOptions->Used = AllocateZeroPool (LoadOptionNumberMax / 8);
  NameSize          = 64 * sizeof (CHAR16);
  Name              = AllocateZeroPool (NameSize);
  if ((BootOptions->Used == NULL) || (Name == NULL)) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Done;
  }

  for ( ; ;) {
    Size   = NameSize;
    Status = gRT->GetNextVariableName (&Size, Name, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      //
      // The search goes on from the name in the buffer: keep it.
      //
      Grown = ReallocatePool (NameSize, Size, Name);
      if (Grown == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
        goto Done;
      }

      Name     = Grown;
      NameSize = Size;
      continue;
    }

    if (Status == EFI_NOT_FOUND) {
      Status = EFI_SUCCESS;
      break;
    }

    if (EFI_ERROR (Status)) {
      goto Done;
    }

    if (!CompareGuid (&Guid, &gEfiGlobalVariableGuid) || !IsBootOptionName (Name, &OptionNumber)) {
      continue;
    }

    MarkOptionNumberUsed (BootOptions, OptionNumber);
    //
    // A variable that is no valid load option keeps its number and is left
    // alone.
    //
    if (EFI_ERROR (EfiBootManagerVariableToLoadOption (Name, &Option))) {
      continue;
    }

    Status = AppendBootOption (BootOptions, &Option);
    if (EFI_ERROR (Status)) {
      EfiBootManagerFreeLoadOption (&Option);
      goto Done;
    }
  }

  if (!EFI_ERROR (GetEfiGlobalVariable2 (EFI_BOOT_ORDER_VARIABLE_NAME, (VOID **)&Numbers, &NumbersSize))) {
    for (Index = 0; Index < NumbersSize / sizeof (UINT16); Index++) {
      MarkOptionNumberUsed (BootOptions, Numbers[Index]);
    }

    FreePool (Numbers);
  }

  if (!EFI_ERROR (GetEfiGlobalVariable2 (EFI_BOOT_NEXT_VARIABLE_NAME, (VOID **)&Numbers, &NumbersSize))) {
    if (NumbersSize == sizeof (UINT16)) {
      MarkOptionNumberUsed (BootOptions, Numbers[0]);
    }

    FreePool (Numbers);
  }

Done:
  if (Name != NULL) {
    FreePool (Name);
  }

  if (EFI_ERROR (Status)) {
    FreeBootOptions (BootOptions);
  }

  return Status;
}

/**
  Finds the first option whose FilePath is FilePath, byte for byte.

  @param[in] BootOptions  The options of the store.
  @param[in] FilePath     The path.

  @return The option, or NULL when none has that path.
**/
STATIC
EFI_BOOT_MANAGER_LOAD_OPTION *
FindBootOption (
  IN CONST CORVANE_BOOT_OPTIONS      *BootOptions,
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *FilePath
  )
{
  UINTN  Index;
  UINTN  PathSize;

  PathSize = GetDevicePathSize (FilePath);
  for (Index = 0; Index < BootOptions->Count; Index++) {
    if ((GetDevicePathSize (BootOptions->Options[Index].FilePath) == PathSize) &&
        (CompareMem (BootOptions->Options[Index].FilePath, FilePath, PathSize) == 0))
    {
      return &BootOptions->Options[Index];
    }
  }

  return NULL;
}

/**
  Gives out the lowest option number no Boot####, BootOrder entry or
  BootNext has.

  @param[in,out] BootOptions   The options of the store; the number is
                               marked used.
  @param[out]    OptionNumber  The number.

  @retval EFI_SUCCESS           OptionNumber is free.
  @retval EFI_OUT_OF_RESOURCES  All 65,536 numbers are taken.
**/
STATIC
EFI_STATUS
TakeFreeOptionNumber (
  IN OUT CORVANE_BOOT_OPTIONS  *BootOptions,
  OUT    UINT16                *OptionNumber
  )
{
  UINTN  Number;

  for (Number = 0; Number < LoadOptionNumberMax; Number++) {
    if ((BootOptions->Used[Number / 8] & (1 << (Number % 8))) == 0) {
      *OptionNumber = (UINT16)Number;
      MarkOptionNumberUsed (BootOptions, *OptionNumber);
      return EFI_SUCCESS;
    }
  }

  return EFI_OUT_OF_RESOURCES;
}

/**
  Puts an existing option into BootOrder at Position, unless BootOrder
  lists it already (wherever: an order someone chose is kept).

  @param[in]  OptionNumber  The option's number.
  @param[in]  Position      Where it goes; beyond the end means the end.
  @param[out] Inserted      Whether BootOrder was written.

  @retval EFI_SUCCESS           BootOrder lists the option.
  @retval EFI_OUT_OF_RESOURCES  No pool for the new BootOrder.
  @retval Others                SetVariable () failed.
**/
STATIC
EFI_STATUS
PutIntoBootOrder (
  IN  UINT16   OptionNumber,
  IN  UINTN    Position,
  OUT BOOLEAN  *Inserted
  )
{
  EFI_STATUS  Status;
  UINT16      *BootOrder;
  UINT16      *NewOrder;
  UINTN       BootOrderSize;
  UINTN       Count;
  UINTN       Index;

  *Inserted = FALSE;
  if (EFI_ERROR (GetEfiGlobalVariable2 (EFI_BOOT_ORDER_VARIABLE_NAME, (VOID **)&BootOrder, &BootOrderSize))) {
    BootOrder     = NULL;
    BootOrderSize = 0;
  }

  Count = BootOrderSize / sizeof (UINT16);
  for (Index = 0; Index < Count; Index++) {
    if (BootOrder[Index] == OptionNumber) {
      FreePool (BootOrder);
      return EFI_SUCCESS;
    }
  }

  NewOrder = AllocatePool ((Count + 1) * sizeof (UINT16));
  if (NewOrder == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Position = MIN (Position, Count);
    if (Count != 0) {
      CopyMem (NewOrder, BootOrder, Position * sizeof (UINT16));
      CopyMem (&NewOrder[Position + 1], &BootOrder[Position], (Count - Position) * sizeof (UINT16));
    }

    NewOrder[Position] = OptionNumber;
    Status             = gRT->SetVariable (
                                EFI_BOOT_ORDER_VARIABLE_NAME,
                                &gEfiGlobalVariableGuid,
                                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                                (Count + 1) * sizeof (UINT16),
                                NewOrder
                                );
    *Inserted = !EFI_ERROR (Status);
    FreePool (NewOrder);
  }

  if (BootOrder != NULL) {
    FreePool (BootOrder);
  }

  return Status;
}

/**
  Returns whether the volume holds a file of that name.

  @param[in] Volume    The volume.
  @param[in] FileName  The file's name.

  @retval TRUE   It does.
  @retval FALSE  It does not, or the volume cannot be read.
**/
STATIC
BOOLEAN
VolumeHoldsFile (
  IN EFI_FIRMWARE_VOLUME2_PROTOCOL  *Volume,
  IN CONST EFI_GUID                 *FileName
  )
{
  UINTN                   Size;
  EFI_FV_FILETYPE         Type;
  EFI_FV_FILE_ATTRIBUTES  Attributes;
  UINT32                  AuthenticationStatus;

  //
  // With no buffer, ReadFile () says whether the file is there and reads
  // nothing of it.
  //
  return !EFI_ERROR (
            Volume->ReadFile (
                      Volume,
                      FileName,
                      NULL,
                      &Size,
                      &Type,
                      &Attributes,
                      &AuthenticationStatus
                      )
            );
}

/**
  Returns the volume's name: the GUID of the Fv() node that is the whole of
  its handle's device path. The DXE core gives a volume the path
  Fv(<FvNameGuid>) only when its extended header names it; any other
  volume gets MemoryMapped(<type>, <start>, <end>), an address that moves
  with every change to the flash layout and, for a volume unpacked from a
  compressed file, from boot to boot. A boot option cannot rely on that.

  @param[in] Handle  The volume's handle.

  @return The name, or NULL when the volume has none.
**/
STATIC
CONST EFI_GUID *
VolumeName (
  IN EFI_HANDLE  Handle
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path;

  Path = DevicePathFromHandle (Handle);
  if ((Path == NULL) ||
      (DevicePathType (Path) != MEDIA_DEVICE_PATH) ||
      (DevicePathSubType (Path) != MEDIA_PIWG_FW_VOL_DP) ||
      (DevicePathNodeLength (Path) != sizeof (MEDIA_FW_VOL_DEVICE_PATH)) ||
      !IsDevicePathEnd (NextDevicePathNode (Path)))
  {
    return NULL;
  }

  return &((MEDIA_FW_VOL_DEVICE_PATH *)Path)->FvName;
}

/**
  Names a volume for messages: Fv(<name>) when it has a name, otherwise its
  address, from its block protocol or its MemoryMapped() path.

  @param[in]  Handle  The volume's handle.
  @param[in]  Name    The volume's name, or NULL.
  @param[out] Label   The text.
**/
STATIC
VOID
LabelVolume (
  IN  EFI_HANDLE            Handle,
  IN  CONST EFI_GUID        *Name      OPTIONAL,
  OUT CORVANE_VOLUME_LABEL  *Label
  )
{
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL  *Block;
  EFI_DEVICE_PATH_PROTOCOL             *Path;
  EFI_PHYSICAL_ADDRESS                 Address;

  if (Name != NULL) {
    UnicodeSPrint (Label->Text, sizeof (Label->Text), L"Fv(%g)", Name);
    return;
  }

  if (!EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiFirmwareVolumeBlock2ProtocolGuid, (VOID **)&Block)) &&
      !EFI_ERROR (Block->GetPhysicalAddress (Block, &Address)))
  {
    UnicodeSPrint (Label->Text, sizeof (Label->Text), L"at 0x%lx", Address);
    return;
  }

  Path = DevicePathFromHandle (Handle);
  if ((Path != NULL) &&
      (DevicePathType (Path) == HARDWARE_DEVICE_PATH) &&
      (DevicePathSubType (Path) == HW_MEMMAP_DP) &&
      (DevicePathNodeLength (Path) >= sizeof (MEMMAP_DEVICE_PATH)))
  {
    UnicodeSPrint (
      Label->Text,
      sizeof (Label->Text),
      L"at 0x%lx",
      ReadUnaligned64 (&((MEMMAP_DEVICE_PATH *)Path)->StartingAddress)
      );
    return;
  }

  UnicodeSPrint (Label->Text, sizeof (Label->Text), L"at an unknown address");
}

/**
  Gives one copy of the loader its option: finds it, or makes it.

  @param[in,out] BootOptions       The options of the store.
  @param[in]     FilePath          Fv(<name>)/FvFile(<loader>).
  @param[in]     Label             The volume, for messages.
  @param[in]     Description       As CorvaneRegisterBootOptions () takes them.
  @param[in]     OptionalData
  @param[in]     OptionalDataSize
  @param[in]     Position          The copy's place in BootOrder.

  @retval EFI_SUCCESS  The copy has its option in BootOrder.
  @retval Others       The option could not be made or put into BootOrder.
**/
STATIC
EFI_STATUS
RegisterCopy (
  IN OUT CORVANE_BOOT_OPTIONS        *BootOptions,
  IN     EFI_DEVICE_PATH_PROTOCOL    *FilePath,
  IN     CONST CORVANE_VOLUME_LABEL  *Label,
  IN     CONST CHAR16                *Description,
  IN     CONST VOID                  *OptionalData      OPTIONAL,
  IN     UINT32                      OptionalDataSize,
  IN     UINTN                       Position
  )
{
  EFI_STATUS                    Status;
  EFI_BOOT_MANAGER_LOAD_OPTION  *Existing;
  EFI_BOOT_MANAGER_LOAD_OPTION  NewOption;
  UINT16                        OptionNumber;
  BOOLEAN                       Inserted;

  Existing = FindBootOption (BootOptions, FilePath);
  if (Existing != NULL) {
    Status = PutIntoBootOrder ((UINT16)Existing->OptionNumber, Position, &Inserted);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: Boot%04x for the volume %s cannot be put back into BootOrder: %r\n", (UINT32)Existing->OptionNumber, Label->Text, Status));
    } else if (Inserted) {
      DEBUG ((DEBUG_INFO, "CorvaneBootOptionLib: Boot%04x for the volume %s put back into BootOrder at %lu\n", (UINT32)Existing->OptionNumber, Label->Text, (UINT64)Position));
    }

    return Status;
  }

  Status = TakeFreeOptionNumber (BootOptions, &OptionNumber);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: no free Boot#### number for the volume %s\n", Label->Text));
    return Status;
  }

  Status = EfiBootManagerInitializeLoadOption (
             &NewOption,
             OptionNumber,
             LoadOptionTypeBoot,
             LOAD_OPTION_ACTIVE,
             (CHAR16 *)Description,
             FilePath,
             (UINT8 *)OptionalData,
             OptionalDataSize
             );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: Boot%04x for the volume %s cannot be made: %r\n", OptionNumber, Label->Text, Status));
    return Status;
  }

  Status = EfiBootManagerAddLoadOptionVariable (&NewOption, Position);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: Boot%04x for the volume %s cannot be written: %r\n", OptionNumber, Label->Text, Status));
    EfiBootManagerFreeLoadOption (&NewOption);
    return Status;
  }

  DEBUG ((DEBUG_INFO, "CorvaneBootOptionLib: Boot%04x \"%s\" for the volume %s at %lu in BootOrder\n", OptionNumber, Description, Label->Text, (UINT64)Position));
  //
  // A second handle with the same volume name finds this option.
  //
  if (EFI_ERROR (AppendBootOption (BootOptions, &NewOption))) {
    EfiBootManagerFreeLoadOption (&NewOption);
  }

  return EFI_SUCCESS;
}

/**
  Registers a boot option for every copy of CorvaneLoader.

  @param[in] Description       The options' description, null-terminated.
  @param[in] OptionalData      The options' optional data, or NULL.
  @param[in] OptionalDataSize  The bytes of OptionalData; 0 when it is NULL.
  @param[in] Position          The BootOrder position of the first copy's
                               option.

  @retval EFI_SUCCESS            Every copy whose volume holds the payload
                                 has its option.
  @retval EFI_NOT_FOUND          No firmware volume holds the loader.
  @retval EFI_INVALID_PARAMETER  Description is NULL, or OptionalData is NULL
                                 and OptionalDataSize is not 0.
  @retval EFI_UNSUPPORTED        A copy's volume has no name.
  @retval Others                 The first error of reading or writing the
                                 variables.
**/
EFI_STATUS
EFIAPI
CorvaneRegisterBootOptions (
  IN CONST CHAR16  *Description,
  IN CONST VOID    *OptionalData      OPTIONAL,
  IN UINT32        OptionalDataSize,
  IN UINTN         Position
  )
{
  EFI_STATUS                         Status;
  EFI_STATUS                         FirstError;
  EFI_HANDLE                         *Handles;
  UINTN                              HandleCount;
  UINTN                              Index;
  UINTN                              Copies;
  EFI_FIRMWARE_VOLUME2_PROTOCOL      *Volume;
  CONST EFI_GUID                     *Name;
  CORVANE_VOLUME_LABEL               Label;
  CORVANE_BOOT_OPTIONS               BootOptions;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH  FileNode;
  EFI_DEVICE_PATH_PROTOCOL           *FilePath;

  if ((Description == NULL) || ((OptionalData == NULL) && (OptionalDataSize != 0))) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: no firmware volume, so no CorvaneLoader: %r\n", Status));
    return EFI_NOT_FOUND;
  }

  Status = CollectBootOptions (&BootOptions);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: the boot options cannot be read: %r\n", Status));
    FreePool (Handles);
    return Status;
  }

  EfiInitializeFwVolDevicepathNode (&FileNode, &gCorvaneLoaderFileGuid);
  FirstError = EFI_SUCCESS;
  Copies     = 0;
  for (Index = 0; Index < HandleCount; Index++) {
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume)) ||
        !VolumeHoldsFile (Volume, &gCorvaneLoaderFileGuid))
    {
      continue;
    }

    Copies++;
    Name = VolumeName (Handles[Index]);
    LabelVolume (Handles[Index], Name, &Label);
    if (!VolumeHoldsFile (Volume, &gCorvanePayloadFileGuid)) {
      DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: the volume %s holds CorvaneLoader but not its payload %g: no boot option for it\n", Label.Text, &gCorvanePayloadFileGuid));
      continue;
    }

    if (Name == NULL) {
      DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: the volume %s holds CorvaneLoader but has no name (no FvNameGuid in its extended header), so no boot option can name it\n", Label.Text));
      Status = EFI_UNSUPPORTED;
    } else {
      FilePath = AppendDevicePathNode (DevicePathFromHandle (Handles[Index]), &FileNode.Header);
      if (FilePath == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Status = RegisterCopy (&BootOptions, FilePath, &Label, Description, OptionalData, OptionalDataSize, Position);
        FreePool (FilePath);
        Position++;
      }
    }

    if (EFI_ERROR (Status) && !EFI_ERROR (FirstError)) {
      FirstError = Status;
    }
  }

  FreeBootOptions (&BootOptions);
  FreePool (Handles);
  if (Copies == 0) {
    DEBUG ((DEBUG_ERROR, "CorvaneBootOptionLib: no firmware volume holds CorvaneLoader %g\n", &gCorvaneLoaderFileGuid));
    return EFI_NOT_FOUND;
  }

  return FirstError;
}
