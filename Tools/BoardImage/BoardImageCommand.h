// The command behind Tools/check-board-image.sh: the findings on a board's
// finished flash image before it is flashed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Uefi/Types.h"

// usage: check-board-image IMAGE [--vars VARS] [--json] [--known FILE] [--strict] [--store-needed BYTES]
// Returns the exit status: 0 when every copy of the loader that can be
// started runs, 1 for a finding that stops a boot (or, with --strict, a
// warning), 2 for a bad argument or an image that cannot be judged. The
// findings go to Output, one line each (or one JSON document); a usage
// or reading error is one line on Errors.
int RunCheckBoardImage(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors);

// The same check of a unified image already in memory, with the defaults
// (no list of released images, the measured store room): what the fuzz
// target runs.
int CheckBoardImageBytes(const std::vector<UINT8> &Image, std::ostream &Output, std::ostream &Errors);
