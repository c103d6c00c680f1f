// The check that a file is a PE32+ image before it is packed.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

// Empty when Image is a PE32+ image (DOS stub, PE signature, COFF header and
// an optional header with the PE32+ magic, all inside the file); otherwise
// the reason it is not.
std::string CheckPe32PlusImage(const std::vector<UINT8> &Image);
