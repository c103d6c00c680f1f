// The platform devices of the fake firmware: console, PCD database, pointer
// devices, graphics output and the two platform hook protocols.
#pragma once

#include <deque>

#include "EntryTable.h"
#include "FakeFirmware.h"

namespace Fake {

struct PcdName {
  static constexpr CHAR8 Text[] = "PCD";
};
struct HookName {
  static constexpr CHAR8 Text[] = "pre-launch hook";
};
struct RegionName {
  static constexpr CHAR8 Text[] = "screen region";
};

struct FakeFirmware::Platform {
  explicit Platform(FakeFirmware &Owner);

  FakeFirmware &Firmware;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Console{};
  SIMPLE_TEXT_OUTPUT_MODE ConsoleMode{};
  std::deque<EFI_SIMPLE_POINTER_PROTOCOL> Pointers;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Graphics{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE GraphicsMode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsInfo{};
  // The platform protocols, laid out as their platforms define them: the
  // whole 31-entry PCD protocol, and eight entries for each hook protocol.
  ENTRY_TABLE<PcdName, 31> Pcd;
  ENTRY_TABLE<HookName, 8> Hook;
  ENTRY_TABLE<RegionName, 8> Region;
};

}  // namespace Fake
