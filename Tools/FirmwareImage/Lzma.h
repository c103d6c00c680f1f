// The LZMA "alone" format of the firmware's compressed sections, through
// liblzma: 5 bytes of properties, the uncompressed size as 8 little-endian
// bytes, then the stream.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

struct LZMA_HEADER {
  UINT8 Properties;  // (pb * 5 + lp) * 9 + lc
  UINT32 DictionarySize;
  UINT64 UncompressedSize;  // all ones: "size unknown"
};

constexpr UINTN LZMA_HEADER_SIZE = 13;

// Reads the header at the start of Data; false when Size is too short.
bool ReadLzmaHeader(const UINT8 *Data, UINTN Size, LZMA_HEADER &Header);

// Decodes Data (header and stream) into Output. Empty on success;
// otherwise what is wrong with the data. A header without the size is
// refused: the firmware sizes its buffer from it.
std::string LzmaDecompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output);

// The same for data whose uncompressed bytes went through the x86 branch
// converter before they were encoded (the firmware's "LZMA with the x86
// filter" sections): liblzma's x86 filter undoes it, from offset 0.
std::string LzmaX86Decompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output);

// Encodes Input with the properties and dictionary size of Like into
// Output: the header with the real uncompressed size, then the stream,
// without an end marker. Empty on success; otherwise liblzma's complaint.
std::string LzmaCompress(const std::vector<UINT8> &Input, const LZMA_HEADER &Like, std::vector<UINT8> &Output);
