// A payload refused by image verification: the loader unloads the image the
// firmware left behind, and only when the firmware left one. Firmware that
// follows the older UEFI rule for LoadImage refuses with
// EFI_SECURITY_VIOLATION and creates no image, so the handle stays null.
#include <gtest/gtest.h>

#include "LoaderBoard.h"

namespace Fake {
namespace {

// EFI_SECURITY_VIOLATION, error code 26 (UEFI specification, appendix D).
constexpr EFI_STATUS SECURITY_VIOLATION = 0x800000000000001AULL;

UINTN RefusedLoads = 0;

EFI_STATUS EFIAPI RefuseWithoutAnImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                       EFI_HANDLE *ImageHandle) {
  RefusedLoads++;
  *ImageHandle = nullptr;
  return SECURITY_VIOLATION;
}

using RefusedPayload = LaunchWorld;

TEST_F(RefusedPayload, WithoutAnImageLeftBehindNothingIsUnloaded) {
  RefusedLoads = 0;
  Firmware.BootServices()->LoadImage = RefuseWithoutAnImage;
  EXPECT_EQ(StartLoader(), SECURITY_VIOLATION);
  EXPECT_EQ(RefusedLoads, 1u);
  EXPECT_FALSE(Called("UnloadImage")) << "UnloadImage of a null handle";
  EXPECT_FALSE(Called("StartImage"));
  EXPECT_TRUE(Firmware.StartedImages.empty());
  ExpectNothingLeft();
}

}  // namespace
}  // namespace Fake
