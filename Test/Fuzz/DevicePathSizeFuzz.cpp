// DevicePathSize on any bytes: the size the node rules give, 0 exactly
// when the path is invalid, ending on a 4-byte end node inside the input.
#include "DevicePath/DevicePath.h"
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::PathFrame Frame;
  const EFI_DEVICE_PATH_PROTOCOL *Path = Frame.Place(Data, Size);

  const UINTN PathSize = DevicePathSize(Path);
  FUZZ_CHECK(PathSize == Fuzz::ExpectedPathSize(Frame));
  FUZZ_CHECK((PathSize != 0) == (DevicePathIsValid(Path) == TRUE));
  if (PathSize != 0) {
    // The end node's type, subtype and low length byte are input bytes;
    // only its zero high length byte may come from the padding.
    FUZZ_CHECK(PathSize <= Size + 1);
    const uint8_t *End = Frame.Bytes() + PathSize - END_DEVICE_PATH_LENGTH;
    FUZZ_CHECK(End[0] == END_DEVICE_PATH_TYPE && End[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE);
    FUZZ_CHECK(End[2] == END_DEVICE_PATH_LENGTH && End[3] == 0);
  }
  FUZZ_CHECK(Frame.Holds(Data));
  return 0;
}
