// GUIDs in their 8-4-4-4-12 hexadecimal text form.
#pragma once

#include <string>
#include <string_view>

#include "Uefi/Types.h"

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case, no braces).
bool ParseGuid(std::string_view Text, EFI_GUID &Guid);

// Upper-case text form of Guid.
std::string FormatGuid(const EFI_GUID &Guid);
