// The platform devices of the fake firmware: console, PCD database, pointer
// devices, graphics output and the two platform hook protocols.
#pragma once

#include <deque>

#include "EntryTable.h"
#include "FakeFirmware.h"

namespace Fake {

struct FakeFirmware::Platform {
  explicit Platform(FakeFirmware &Owner);

  FakeFirmware &Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Console{};
  SIMPLE_TEXT_OUTPUT_MODE ConsoleMode{};
  std::deque<EFI_SIMPLE_POINTER_PROTOCOL> Pointers;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Graphics{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsInfo{};
  // The platform protocols, laid out as their platforms define them.
  PCD_ENTRIES Pcd;
  PRELAUNCH_HOOK_ENTRIES Hook;
  SCREEN_REGION_ENTRIES Region;
};

}  // namespace Fake
