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

// Writes Bytes to a new temporary file beside Output (with the mode the
// umask gives a new file) and sets Temporary to its name. Empty on success;
// otherwise the reason (Output a directory, say), and no temporary file is
// left behind.
std::string WriteTemporaryBeside(const std::string &Output, const std::vector<UINT8> &Bytes,
                                 std::string &Temporary);

// Whether paths A and B name one file: the same file when both exist,
// otherwise the same name in the same directory.
bool NameOneFile(const std::string &A, const std::string &B);

// Renames Temporary over Output in one step. Empty on success; otherwise
// the reason, and Temporary is removed.
std::string RenameOver(const std::string &Temporary, const std::string &Output);

// Renames FirstTemporary over First and SecondTemporary over Second, or
// neither: when the second rename fails, First is put back as it was (the
// two files are exchanged in one step, renameat2's RENAME_EXCHANGE, so that
// the earlier First is kept until Second is in place). Empty on success;
// otherwise the reason. Both temporaries are gone either way.
std::string RenamePairOver(const std::string &FirstTemporary, const std::string &First,
                           const std::string &SecondTemporary, const std::string &Second);

// Puts the directory Source at Target in one step: renamed there when
// Target does not exist, otherwise exchanged with it (RENAME_EXCHANGE), so
// that Source then names the earlier Target, for the caller to remove. On a
// file system that cannot exchange, the earlier Target is moved aside to
// Source first, and for that moment Target does not exist. Empty on
// success; otherwise the reason, and both are as they were.
std::string PutDirectoryInPlace(const std::string &Source, const std::string &Target);

// WriteTemporaryBeside, then RenameOver: a failure leaves Output as it was.
std::string WriteAtomically(const std::string &Output, const std::vector<UINT8> &Bytes);
