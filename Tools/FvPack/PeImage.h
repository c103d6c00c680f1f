// The check that a file is an x86-64 EFI application before it is packed.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

// Empty when Image is a PE32+ image for x86-64 with the EFI application
// subsystem (DOS stub, PE signature, COFF header and an optional header
// reaching the subsystem field, all inside the file); otherwise the reason
// it is not, as a phrase ("a 32-bit PE32 image, not PE32+").
std::string CheckEfiApplicationImage(const std::vector<UINT8> &Image);
