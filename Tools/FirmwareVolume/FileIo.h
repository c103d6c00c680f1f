// Whole files in and out for the host tools: an output appears complete or
// not at all.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

// The base name of Path without its extension, decoded from UTF-8 into
// UCS-2 in UiName: the user-interface name of the file an image is packed
// into. Empty on success; otherwise why the name cannot be one.
std::string UiNameOf(const std::string &Path, std::u16string &UiName);

// Reads the whole file at Path into Bytes; false with the reason in Error.
bool ReadWholeFile(const std::string &Path, std::vector<UINT8> &Bytes, std::string &Error);

// Writes Bytes to a new temporary file beside Output (mode 0644) and sets
// Temporary to its name. Empty on success; otherwise the reason, and no
// temporary file is left behind.
std::string WriteTemporaryBeside(const std::string &Output, const std::vector<UINT8> &Bytes,
                                 std::string &Temporary);

// Renames Temporary over Output in one step. Empty on success; otherwise
// the reason, and Temporary is removed.
std::string RenameOver(const std::string &Temporary, const std::string &Output);

// WriteTemporaryBeside, then RenameOver: a failure leaves Output as it was.
std::string WriteAtomically(const std::string &Output, const std::vector<UINT8> &Bytes);
