// CopyDevicePath on any bytes: a valid path gives one pool buffer of
// exactly its size (by the harness's own walk) holding its bytes; an invalid
// one gives null and asks the pool for nothing; an exhausted pool gives null
// after one request.
#include "DevicePath/DevicePath.h"
#include "FuzzHarness.h"
#include "FuzzPool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::PathFrame Frame;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Frame.Place(Data, Size);
  const size_t PathSize = Fuzz::ExpectedPathSize(Frame);

  Fuzz::BeginPoolRun();
  EFI_DEVICE_PATH_PROTOCOL *Copy = CopyDevicePath(Path);
  if (PathSize == 0) {
    FUZZ_CHECK(Copy == nullptr);
    FUZZ_CHECK(Fuzz::PoolRequests() == 0);
  } else {
    FUZZ_CHECK(Copy != nullptr);
    FUZZ_CHECK(Fuzz::PoolRequests() == 1);
    FUZZ_CHECK(Fuzz::BufferSize(Copy) == PathSize);
    FUZZ_CHECK(std::memcmp(Copy, Frame.Bytes(), PathSize) == 0);
    Fuzz::Release(Copy);
  }

  Fuzz::BeginPoolRun(/*Exhausted=*/true);
  FUZZ_CHECK(CopyDevicePath(Path) == nullptr);
  FUZZ_CHECK(Fuzz::PoolRequests() == (PathSize != 0 ? 1u : 0u));
  FUZZ_CHECK(Frame.Holds(Data));
  return 0;
}
