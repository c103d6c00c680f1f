// A payload refused by image verification: the loader unloads the image the
// firmware left behind, and only when the firmware left one. Current UEFI
// firmware loads the refused image and hands back its handle; firmware
// that follows the older rule for LoadImage creates none, so the handle
// stays null. The status is the UEFI value written out, so that the
// loader's own definition of it is under test too.
#include <gtest/gtest.h>

#include "LoaderBoard.h"

namespace Fake {
namespace {

// EFI_SECURITY_VIOLATION, error code 26 (UEFI specification, appendix D).
constexpr EFI_STATUS SECURITY_VIOLATION = 0x800000000000001AULL;

EFI_IMAGE_LOAD FirmwareLoadImage;
bool LeaveImage;
UINTN RefusedLoads;

// The firmware's LoadImage, then the refusal: with the loaded image's
// handle, or with none and the image gone again.
EFI_STATUS EFIAPI RefusingLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                    VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  RefusedLoads++;
  const EFI_STATUS Status = FirmwareLoadImage(BootPolicy, Parent, Path, Source, SourceSize, ImageHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!LeaveImage) {
    FakeFirmware::Active().UnloadImage(*ImageHandle);
    *ImageHandle = nullptr;
  }
  return SECURITY_VIOLATION;
}

using RefusedPayload = LaunchWorld;

TEST_F(RefusedPayload, IsUnloadedExactlyWhenTheFirmwareLeftAnImage) {
  for (bool Leaves : {true, false}) {
    SCOPED_TRACE(Leaves ? "refused image left loaded" : "no image left behind");
    PlaceLoader(BuildPath({PciNode(Leaves ? 1 : 2, 0x1A), FvNode(LOADER_VOLUME_NAME)}), {PayloadFile()});
    Firmware.Trace.clear();
    FirmwareLoadImage = Firmware.BootServices()->LoadImage;
    Firmware.BootServices()->LoadImage = RefusingLoadImage;
    LeaveImage = Leaves;
    RefusedLoads = 0;
    EXPECT_EQ(StartLoader(), SECURITY_VIOLATION);
    Firmware.BootServices()->LoadImage = FirmwareLoadImage;
    EXPECT_EQ(RefusedLoads, 1u);
    EXPECT_FALSE(Called("StartImage"));
    EXPECT_TRUE(Firmware.StartedImages.empty());
    // No image left loaded, and no UnloadImage of a null handle (a fault).
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace Fake
