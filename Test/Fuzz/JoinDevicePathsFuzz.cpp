// JoinDevicePaths on any two byte strings, each also replaced by null,
// against the joined bytes the harness's own walk gives. Input: the first
// path's length (16 bits, little-endian, cut to what is there), the first
// path, then the second path.
#include <algorithm>
#include <optional>
#include <vector>

#include "DevicePath/DevicePath.h"
#include "FuzzHarness.h"
#include "FuzzPool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins First and Second and checks the result: Expected, in one pool
// buffer of exactly its size, or null with nothing asked of the pool. An
// exhausted pool then gives null after one request.
void CheckJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second,
               const std::optional<Bytes> &Expected) {
  Fuzz::BeginPoolRun();
  EFI_DEVICE_PATH_PROTOCOL *Joined = JoinDevicePaths(First, Second);
  if (!Expected) {
    FUZZ_CHECK(Joined == nullptr);
    FUZZ_CHECK(Fuzz::PoolRequests() == 0);
    return;
  }
  FUZZ_CHECK(Joined != nullptr);
  FUZZ_CHECK(Fuzz::PoolRequests() == 1);
  FUZZ_CHECK(Fuzz::BufferSize(Joined) == Expected->size());
  FUZZ_CHECK(std::memcmp(Joined, Expected->data(), Expected->size()) == 0);
  FUZZ_CHECK(DevicePathSize(Joined) == Expected->size());  // one end node, at the very end
  Fuzz::Release(Joined);

  Fuzz::BeginPoolRun(/*Exhausted=*/true);
  FUZZ_CHECK(JoinDevicePaths(First, Second) == nullptr);
  FUZZ_CHECK(Fuzz::PoolRequests() == 1);
}

// The path's bytes up to and including its end node; none when invalid.
std::optional<Bytes> Valid(const Fuzz::PathFrame &Frame, size_t PathSize) {
  if (PathSize == 0) {
    return std::nullopt;
  }
  return Bytes(Frame.Bytes(), Frame.Bytes() + PathSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::PathFrame FirstFrame;
  static Fuzz::PathFrame SecondFrame;
  if (Size < 2) {
    return 0;
  }
  const size_t FirstLength = std::min<size_t>(Data[0] | Data[1] << 8, Size - 2);
  const uint8_t *FirstData = Data + 2;
  const uint8_t *SecondData = FirstData + FirstLength;
  const EFI_DEVICE_PATH_PROTOCOL *First = FirstFrame.Place(FirstData, FirstLength);
  const EFI_DEVICE_PATH_PROTOCOL *Second = SecondFrame.Place(SecondData, Size - 2 - FirstLength);
  const size_t Size1 = Fuzz::ExpectedPathSize(FirstFrame);
  const size_t Size2 = Fuzz::ExpectedPathSize(SecondFrame);

  // Both valid: the nodes of First, then Second with its end node.
  std::optional<Bytes> Both;
  if (Size1 != 0 && Size2 != 0) {
    Both = Bytes(FirstFrame.Bytes(), FirstFrame.Bytes() + Size1 - END_DEVICE_PATH_LENGTH);
    Both->insert(Both->end(), SecondFrame.Bytes(), SecondFrame.Bytes() + Size2);
  }
  CheckJoin(First, Second, Both);
  CheckJoin(nullptr, Second, Valid(SecondFrame, Size2));
  CheckJoin(First, nullptr, Valid(FirstFrame, Size1));

  FUZZ_CHECK(FirstFrame.Holds(FirstData));
  FUZZ_CHECK(SecondFrame.Holds(SecondData));
  return 0;
}
