// A platform with the loader in a firmware volume beside its payload: the
// world most launch tests start from and then change.
#pragma once

#include <gtest/gtest.h>

#include "Binding/LoaderGlobals.h"
#include "CorvaneLoader.h"
#include "DevicePathBuilder.h"
#include "FakeFirmware.h"

namespace Fake {

inline constexpr EFI_GUID LOADER_VOLUME_NAME = {
    0x4A1B7F20, 0x63C9, 0x4E55, {0x9D, 0x0B, 0x2E, 0x71, 0xC4, 0x88, 0x5A, 0x13}};

class LaunchWorld : public testing::Test {
 protected:
  LaunchWorld() { PlaceLoader(VolumePath, {PayloadFile()}); }

  static ImageFile PayloadFile(EFI_STATUS ExitStatus = EFI_SUCCESS) { return {PAYLOAD_FILE_GUID, EFI_SUCCESS, ExitStatus, {}}; }

  // Puts the loader, with its load options, into a new volume holding Files.
  void PlaceLoader(const Bytes &Path, std::vector<ImageFile> Files) {
    Volume = Firmware.AddVolume(Path, std::move(Files));
    Loader = Firmware.AddLoaderImage(Volume, static_cast<UINT32>(Options.size() * sizeof(CHAR16)), Options.data());
  }

  // Starts the loader as its starter would: entry point, fresh globals.
  EFI_STATUS StartLoader() {
    LoaderGlobals = {};
    return LoaderEntryPoint(Loader, Firmware.SystemTable());
  }

  const ImageView &Payload() {
    EXPECT_EQ(Firmware.StartedImages.size(), 1u);
    return Firmware.StartedImages.at(0);
  }

  bool Called(const std::string &Prefix) const {
    for (const std::string &Line : Firmware.Trace) {
      if (Line.rfind(Prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  // Nothing outstanding after the launch: pool, events, images, misuse.
  void ExpectNothingLeft() {
    EXPECT_EQ(Firmware.OutstandingAllocations(), 0u) << Firmware.OutstandingBytes() << " bytes still allocated";
    EXPECT_EQ(Firmware.OpenEvents(), 0u);
    EXPECT_EQ(Firmware.LoadedImageCount(), 0u);
    EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});
  }

  Bytes PayloadNode() const { return BuildPath({FvFileNode(PAYLOAD_FILE_GUID)}); }
  Bytes ExpectedFullPath() const {
    Bytes Full(VolumePath.begin(), VolumePath.end() - END_DEVICE_PATH_LENGTH);
    const Bytes File = PayloadNode();
    Full.insert(Full.end(), File.begin(), File.end());
    return Full;
  }

  FakeFirmware Firmware;
  Bytes VolumePath = BuildPath({FvNode(LOADER_VOLUME_NAME)});
  std::u16string Options = u"payload --verbose";
  EFI_HANDLE Volume = nullptr;
  EFI_HANDLE Loader = nullptr;
};

}  // namespace Fake
