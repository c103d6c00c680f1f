// The Brotli-compressed GUID-defined sections of EDK II builds, through
// libbrotli: a 16-byte header, the uncompressed size and the size of the
// decoder's scratch buffer (each 8 bytes, little-endian), then the Brotli
// stream.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

constexpr UINTN BROTLI_SECTION_HEADER_SIZE = 16;

// Decodes Data (header and stream) into Output. Empty on success;
// otherwise what is wrong with the data: a stream that ends early, gives
// more or fewer bytes than the header says, or is not Brotli.
std::string BrotliSectionDecompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output);
