// DevicePathIsValid on any bytes: it follows the node rules, agrees with
// DevicePathSize, and never walks out of the frame or writes to the path.
#include "DevicePath/DevicePath.h"
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::PathFrame Frame;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Frame.Place(Data, Size);

  const BOOLEAN Valid = DevicePathIsValid(Path);
  FUZZ_CHECK(Valid == TRUE || Valid == FALSE);
  FUZZ_CHECK((Valid == TRUE) == (Fuzz::ExpectedPathSize(Frame) != 0));
  FUZZ_CHECK((Valid == TRUE) == (DevicePathSize(Path) != 0));
  FUZZ_CHECK(Frame.Holds(Data));
  return 0;
}
