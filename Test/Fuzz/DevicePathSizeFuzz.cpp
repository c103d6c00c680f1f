// DevicePathSize and DevicePathIsValid on any bytes: the size the node
// rules give (the harness's own walk), 0 exactly when the path is invalid.
// A valid path is then sized again in a buffer that ends at its end node,
// so a walk that reads one byte past the end node is an AddressSanitizer
// report.
#include <memory>

#include "DevicePath/DevicePath.h"
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::PathFrame Frame;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Frame.Place(Data, Size);

  const UINTN PathSize = DevicePathSize(Path);
  FUZZ_CHECK(PathSize == Fuzz::ExpectedPathSize(Frame));
  FUZZ_CHECK((PathSize != 0) == (DevicePathIsValid(Path) == TRUE));
  if (PathSize != 0) {
    std::unique_ptr<uint8_t[]> Exact(new uint8_t[PathSize]);
    std::memcpy(Exact.get(), Frame.Bytes(), PathSize);
    const auto *Alone = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact.get());
    FUZZ_CHECK(DevicePathSize(Alone) == PathSize);
    FUZZ_CHECK(DevicePathIsValid(Alone) == TRUE);
  }
  FUZZ_CHECK(Frame.Holds(Data));
  return 0;
}
