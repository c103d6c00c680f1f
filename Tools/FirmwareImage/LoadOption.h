// The bytes of a boot option that starts a file of a firmware volume.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

// Fv(Volume)/FvFile(File) and the end node: 44 bytes.
std::vector<UINT8> FvFilePath(const EFI_GUID &Volume, const EFI_GUID &File);

// An EFI_LOAD_OPTION: Attributes, the path's length, Description as
// null-terminated UCS-2, FilePath, then OptionalData.
std::vector<UINT8> BuildLoadOption(UINT32 Attributes, const std::u16string &Description,
                                   const std::vector<UINT8> &FilePath, const std::vector<UINT8> &OptionalData);

// The file path of a load option, or empty when Option is too short to hold one.
std::vector<UINT8> LoadOptionFilePath(const std::vector<UINT8> &Option);

// Text as null-terminated UCS-2, little-endian.
std::vector<UINT8> Ucs2Bytes(const std::u16string &Text);
