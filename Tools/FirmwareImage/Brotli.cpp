// The firmware's decoder sizes its output buffer from the header, so the
// stream must give exactly that many bytes; the output grows as the stream
// gives it, so that a header claiming more costs no memory.
#include "Brotli.h"

#include <brotli/decode.h>

#include <algorithm>

#include "ByteFields.h"

namespace {

// More than any firmware volume that fits a flash part.
constexpr UINT64 BROTLI_LARGEST_OUTPUT = 256ull << 20;
constexpr UINTN BROTLI_OUTPUT_CHUNK = 1u << 20;

}  // namespace

std::string BrotliSectionDecompress(const UINT8 *Data, UINTN Size, std::vector<UINT8> &Output) {
  Output.clear();
  if (Size < BROTLI_SECTION_HEADER_SIZE) {
    return "the Brotli data are shorter than their 16-byte header";
  }
  const UINT64 Expected = ReadLe(Data, 8);
  if (Expected > BROTLI_LARGEST_OUTPUT) {
    return "the Brotli header gives an uncompressed size of " + std::to_string(Expected) + " bytes";
  }
  BrotliDecoderState *State = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (State == nullptr) {
    return "out of memory";
  }
  const UINT8 *Next = Data + BROTLI_SECTION_HEADER_SIZE;
  size_t Left = Size - BROTLI_SECTION_HEADER_SIZE;
  BrotliDecoderResult Result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (Result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && Output.size() <= Expected) {
    const UINTN Done = Output.size();
    const UINTN Chunk = std::min<UINT64>(BROTLI_OUTPUT_CHUNK, Expected - Done + 1);
    Output.resize(Done + Chunk);
    UINT8 *Out = Output.data() + Done;
    size_t Room = Chunk;
    Result = BrotliDecoderDecompressStream(State, &Left, &Next, &Room, &Out, nullptr);
    Output.resize(Done + Chunk - Room);
  }
  const BrotliDecoderErrorCode Code = BrotliDecoderGetErrorCode(State);
  BrotliDecoderDestroyInstance(State);
  std::string Error;
  if (Result == BROTLI_DECODER_RESULT_ERROR) {
    Error = std::string("corrupt Brotli data (") + BrotliDecoderErrorString(Code) + ")";
  } else if (Result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    Error = "the Brotli data end early";
  } else if (Output.size() != Expected) {
    Error = "the Brotli stream gives " + std::string(Output.size() > Expected ? "more than " : "") +
            std::to_string(std::min<UINT64>(Output.size(), Expected)) + " bytes, its header says " +
            std::to_string(Expected);
  }
  if (!Error.empty()) {
    Output.clear();
    return Error + " after " + std::to_string(Size - BROTLI_SECTION_HEADER_SIZE - Left) + " of " +
           std::to_string(Size - BROTLI_SECTION_HEADER_SIZE) + " stream bytes";
  }
  return {};
}
