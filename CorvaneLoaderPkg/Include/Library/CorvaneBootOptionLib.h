/** @file
  CorvaneBootOptionLib: registers a Boot#### option that starts CorvaneLoader,
  for each firmware volume that holds the loader and its payload. Called by
  the board's boot manager at every boot (PlatformBootManagerAfterConsole,
  or wherever the board registers its options).

  Copyright (c) 2026 - 2027, the CorvaneLoader project. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef CORVANE_BOOT_OPTION_LIB_H_
#define CORVANE_BOOT_OPTION_LIB_H_

#include <Uefi.h>

/**
  Registers a boot option for every copy of CorvaneLoader.

  Every firmware volume (handle with EFI_FIRMWARE_VOLUME2_PROTOCOL) that holds
  the loader's file B08B403D-827F-4500-861C-17E200548B63 is one copy. Its
  option is Boot#### with the path Fv(<the volume's FvNameGuid>)/FvFile(<the
  loader>), LOAD_OPTION_ACTIVE, Description and OptionalData, which the boot
  manager passes to the loader as its load options and the loader passes on
  to its payload. The copies' options go into BootOrder at Position,
  Position + 1, ... in the order of the volumes' handles.

  An existing Boot#### whose FilePath is that path is the copy's option,
  whatever its description, attributes or optional data: it is left as it
  is, and put back into BootOrder at its position if BootOrder lacks it. So
  a call at every boot never duplicates an option.

  A copy is refused, with a DEBUG_ERROR line and no option, when its volume
  has no name (no FvNameGuid in its extended header, so no Fv() node can
  name it; the line gives the volume's address) or when the volume lacks
  the payload file FBB3F083-5787-45AF-BADC-664854100F20.

  @param[in] Description       The options' description, null-terminated.
  @param[in] OptionalData      The options' optional data, or NULL. A
                               null-terminated UCS-2 string is passed with
                               StrSize () as its size.
  @param[in] OptionalDataSize  The bytes of OptionalData; 0 when it is NULL.
  @param[in] Position          The BootOrder position of the first copy's
                               option; beyond the end of BootOrder means
                               the end.

  @retval EFI_SUCCESS            Every copy of the loader whose volume holds
                                 the payload has its option.
  @retval EFI_NOT_FOUND          No firmware volume holds the loader.
  @retval EFI_INVALID_PARAMETER  Description is NULL, or OptionalData is NULL
                                 and OptionalDataSize is not 0.
  @retval EFI_UNSUPPORTED        A copy's volume has no name, so no option
                                 can name it (the first error is returned;
                                 the other copies are registered all the
                                 same).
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
  );

#endif
