// The firmware's decoder takes the size from the header and needs it: an
// encoding that writes "size unknown" there gives a volume it cannot
// unpack. So the encoder runs raw (LZMA1EXT, which knows the size and
// writes no end marker) and the header is written here.
#include "Lzma.h"

#include <lzma.h>

#include <algorithm>

#include "ByteFields.h"

namespace {

constexpr UINT64 LZMA_SIZE_UNKNOWN = ~0ull;
// More than any firmware volume that fits a flash part.
constexpr UINT64 LZMA_LARGEST_OUTPUT = 256ull << 20;
// The decoder's dictionary: the firmware's own images use 16 MiB.
constexpr UINT64 LZMA_LARGEST_DECODER_MEMORY = 256ull << 20;
constexpr UINT64 LZMA_OUTPUT_CHUNK = 1ull << 20;

std::string LzmaError(lzma_ret Result) {
  switch (Result) {
  case LZMA_MEM_ERROR: return "out of memory";
  case LZMA_FORMAT_ERROR: return "not LZMA data";
  case LZMA_OPTIONS_ERROR: return "unsupported LZMA properties";
  case LZMA_DATA_ERROR: return "corrupt LZMA data";
  case LZMA_BUF_ERROR: return "the LZMA data end early";
  case LZMA_MEMLIMIT_ERROR: return "the LZMA dictionary is larger than any firmware's";
  default: return "liblzma error " + std::to_string(static_cast<int>(Result));
  }
}

// The "alone" decoder for plain data; for x86-filtered data a raw chain
// (the x86 filter over LZMA1 told the size, which the header gives).
std::string Decode(const UINT8 *Data, UINTN Size, bool X86, std::vector<UINT8> &Output) {
  LZMA_HEADER Header;
  if (!ReadLzmaHeader(Data, Size, Header)) {
    return "the LZMA data are shorter than their header";
  }
  if (Header.UncompressedSize == LZMA_SIZE_UNKNOWN) {
    return "the LZMA header does not give the uncompressed size";
  }
  if (Header.UncompressedSize > LZMA_LARGEST_OUTPUT) {
    return "the LZMA header gives an uncompressed size of " + std::to_string(Header.UncompressedSize) + " bytes";
  }
  // The output grows as the stream gives it, so that a header that claims
  // much more than the stream holds costs no memory.
  Output.clear();
  lzma_stream Stream = LZMA_STREAM_INIT;
  lzma_ret Result = LZMA_OK;
  if (!X86) {
    Result = lzma_alone_decoder(&Stream, LZMA_LARGEST_DECODER_MEMORY);
    Stream.next_in = Data;
    Stream.avail_in = Size;
  } else {
    lzma_options_lzma Options = {};
    if (Header.Properties >= 9 * 5 * 5 || Header.DictionarySize > LZMA_LARGEST_DECODER_MEMORY) {
      return "unsupported LZMA properties";
    }
    Options.lc = Header.Properties % 9;
    Options.lp = Header.Properties / 9 % 5;
    Options.pb = Header.Properties / 45;
    Options.dict_size = std::max<UINT32>(Header.DictionarySize, LZMA_DICT_SIZE_MIN);
    Options.ext_size_low = static_cast<uint32_t>(Header.UncompressedSize);
    Options.ext_size_high = static_cast<uint32_t>(Header.UncompressedSize >> 32);
    const lzma_filter Filters[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &Options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    Result = lzma_raw_decoder(&Stream, Filters);
    Stream.next_in = Data + LZMA_HEADER_SIZE;
    Stream.avail_in = Size - LZMA_HEADER_SIZE;
  }
  while (Result == LZMA_OK) {
    const UINTN Done = Output.size();
    const UINTN Chunk = std::min<UINT64>(LZMA_OUTPUT_CHUNK, Header.UncompressedSize - Done + 1);
    Output.resize(Done + Chunk);
    Stream.next_out = Output.data() + Done;
    Stream.avail_out = Chunk;
    Result = lzma_code(&Stream, LZMA_FINISH);
    Output.resize(Stream.total_out);
    if (Stream.total_out > Header.UncompressedSize) {
      Result = LZMA_DATA_ERROR;
    }
  }
  const UINT64 Produced = Stream.total_out;
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    Output.clear();
    return LzmaError(Result) + " after " + std::to_string(Produced) + " of " +
           std::to_string(Header.UncompressedSize) + " bytes";
  }
  return {};
}

}  // namespace

bool ReadLzmaHeader(const UINT8 *Data, UINTN Size, LZMA_HEADER &Header) {
  if (Size < LZMA_HEADER_SIZE) {
    return false;
  }
  Header.Properties = Data[0];
  Header.DictionarySize = static_cast<UINT32>(ReadLe(Data + 1, 4));
  Header.UncompressedSize = ReadLe(Data + 5, 8);
  return true;
}

std::string LzmaDecompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output) {
  return Decode(Data, Size, false, Output);
}

std::string LzmaX86Decompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output) {
  return Decode(Data, Size, true, Output);
}

std::string LzmaCompress(const std::vector<UINT8> &Input, const LZMA_HEADER &Like, std::vector<UINT8> &Output) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, 9) || Like.Properties >= 9 * 5 * 5) {
    return "unsupported LZMA properties";
  }
  Options.lc = Like.Properties % 9;
  Options.lp = Like.Properties / 9 % 5;
  Options.pb = Like.Properties / 45;
  // A dictionary larger than the input finds no more matches, only takes
  // memory; the header keeps the original size.
  Options.dict_size = static_cast<uint32_t>(
      std::max<UINT64>(LZMA_DICT_SIZE_MIN, std::min<UINT64>(Like.DictionarySize, Input.size())));
  Options.ext_flags = 0;  // no end marker: the header gives the size
  Options.ext_size_low = static_cast<uint32_t>(Input.size());
  Options.ext_size_high = static_cast<uint32_t>(static_cast<UINT64>(Input.size()) >> 32);
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};

  lzma_stream Stream = LZMA_STREAM_INIT;
  lzma_ret Result = lzma_raw_encoder(&Stream, Filters);
  Output.assign(LZMA_HEADER_SIZE + Input.size() + Input.size() / 8 + 4096, 0);
  if (Result == LZMA_OK) {
    Stream.next_in = Input.data();
    Stream.avail_in = Input.size();
    Stream.next_out = Output.data() + LZMA_HEADER_SIZE;
    Stream.avail_out = Output.size() - LZMA_HEADER_SIZE;
    Result = lzma_code(&Stream, LZMA_FINISH);
  }
  const UINT64 Written = Stream.total_out;
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    Output.clear();
    return LzmaError(Result);
  }
  Output.resize(LZMA_HEADER_SIZE + Written);
  Output[0] = Like.Properties;
  for (UINTN Index = 0; Index < 4; Index++) {
    Output[1 + Index] = static_cast<UINT8>(Like.DictionarySize >> (8 * Index));
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    Output[5 + Index] = static_cast<UINT8>(static_cast<UINT64>(Input.size()) >> (8 * Index));
  }
  return {};
}
