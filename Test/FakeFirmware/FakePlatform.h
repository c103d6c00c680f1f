// The platform devices of the fake firmware: console, PCD database, pointer
// devices, graphics output and the two platform hook protocols.
#pragma once

#include <deque>

#include "FakeFirmware.h"

namespace Fake {

struct FakeFirmware::Platform {
  explicit Platform(FakeFirmware &Owner);

  FakeFirmware &Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Console{};
  SIMPLE_TEXT_OUTPUT_MODE ConsoleMode{};
  PCD_PROTOCOL Pcd{};
  std::deque<EFI_SIMPLE_POINTER_PROTOCOL> Pointers;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Graphics{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsInfo{};
  PRELAUNCH_HOOK_PROTOCOL Hook{};
  SCREEN_REGION_PROTOCOL Region{};
};

}  // namespace Fake
