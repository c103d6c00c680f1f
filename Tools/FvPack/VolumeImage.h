// Lays out a PI firmware volume (FFS2) holding EFI applications.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

struct VOLUME_FILE {
  EFI_GUID Name;
  std::u16string UiName;     // the user-interface section's text
  std::vector<UINT8> Image;  // a PE32+ image, stored as the PE32 section
};

struct VOLUME_LAYOUT {
  bool Named = false;  // an extended header carries VolumeName
  EFI_GUID VolumeName = {};
  bool ErasePolarity = true;  // erased bytes read 0xFF
  UINT32 BlockSize = 0x1000;
};

// Builds the whole volume in Volume: header and block map, the pad file
// holding the extended header when the volume is named, then one
// application file per entry of Files, each with a PE32 and a user-interface
// section, and erased bytes up to a whole number of blocks. Empty on
// success; otherwise the reason nothing was built.
std::string BuildVolume(const VOLUME_LAYOUT &Layout, const std::vector<VOLUME_FILE> &Files,
                        std::vector<UINT8> &Volume);
