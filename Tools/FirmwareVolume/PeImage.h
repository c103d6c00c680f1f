// The check that a file is an x86-64 EFI image of the kind wanted before it
// is packed.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

// Empty when Image is a PE32+ image for x86-64 with the EFI application
// subsystem (DOS stub, PE signature, COFF header, optional header, section
// table and every section's data, all inside the file); otherwise the
// reason it is not, as a phrase ("a 32-bit PE32 image, not PE32+").
std::string CheckEfiApplicationImage(const std::vector<UINT8> &Image);

constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

// The same check for an image of the given subsystem, one of the two above
// ("subsystem 10 (an EFI application), not an EFI boot-service driver (11)").
std::string CheckEfiImage(const std::vector<UINT8> &Image, UINT16 Subsystem);
