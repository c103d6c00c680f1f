// The FvPack command line: reads the images, builds the volume and writes it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// usage: FvPack --output FILE [--name GUID] [--erase-polarity 0|1]
//               [--block-size BYTES] GUID=IMAGE.efi...
//        FvPack --check GUID=IMAGE.efi...   (every check, nothing written)
//        FvPack --help
// Returns the process exit status: 0 when the volume was written (or would
// be, with --check) or the help printed to Output, 1 for bad input, 2 for a
// usage error. On any error one line goes to Errors and no output file is
// created or changed.
int RunFvPack(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors);
