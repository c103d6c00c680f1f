// A board with the loader in a firmware volume beside its payload: the
// world most launch tests start from and then change. One board exists at
// a time, since its fake firmware is the one the loader calls.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include "Binding/LoaderGlobals.h"
#include "CorvaneLoader.h"
#include "DevicePathBuilder.h"
#include "FakeFirmware.h"
#include "Uefi/EventGroups.h"

namespace Fake {

inline constexpr EFI_GUID LOADER_VOLUME_NAME = {
    0x4A1B7F20, 0x63C9, 0x4E55, {0x9D, 0x0B, 0x2E, 0x71, 0xC4, 0x88, 0x5A, 0x13}};

class LoaderBoard {
 public:
  LoaderBoard() { PlaceLoader(VolumePath, {PayloadFile()}); }
  ~LoaderBoard() { LoaderGlobals = {}; }

  static ImageFile PayloadFile(EFI_STATUS ExitStatus = EFI_SUCCESS) {
    return {PAYLOAD_FILE_GUID, EFI_SUCCESS, ExitStatus, {}};
  }

  // Every device and service the loader talks to, and a firmware component
  // waiting for ready-to-boot.
  void FullPlatform() {
    Firmware.InstallPcd();
    Firmware.AddPointerDevices(1);
    Firmware.InstallGraphics(1024, 768);
    Firmware.InstallPrelaunchHook();
    Firmware.InstallScreenRegion();
    Firmware.AddGroupMember(EFI_EVENT_GROUP_READY_TO_BOOT, TPL_CALLBACK, "BootManager");
  }

  // Moves the loader, with its load options, into a new volume holding
  // Files; the old volume loses its device path.
  void PlaceLoader(const Bytes &Path, std::vector<ImageFile> Files) {
    if (Volume != nullptr) {
      Firmware.UninstallProtocol(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID);
    }
    VolumePath = Path;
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

  std::vector<std::string> Lines(const std::string &Prefix) const {
    std::vector<std::string> Found;
    std::copy_if(Firmware.Trace.begin(), Firmware.Trace.end(), std::back_inserter(Found),
                 [&](const std::string &Line) { return Line.rfind(Prefix, 0) == 0; });
    return Found;
  }
  bool Called(const std::string &Prefix) const { return !Lines(Prefix).empty(); }

  // Nothing outstanding after the launch: pool, events, images, misuse.
  void ExpectNothingLeft() const {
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

class LaunchWorld : public testing::Test, public LoaderBoard {};

}  // namespace Fake
