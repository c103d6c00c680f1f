// An independent reader of FFS2 firmware volumes for the host tools' tests. It
// works from raw byte offsets, not from the structures the packer uses, so a
// wrong structure layout shows up as a problem here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace VolumeReader {

using GUID_BYTES = std::array<uint8_t, 16>;

struct FILE_FOUND {
  GUID_BYTES Name;
  uint8_t Type;
  size_t Offset;                // from the start of the volume
  std::vector<uint8_t> Pe32;    // PE32 section data
  std::u16string UiName;        // user-interface section text
};

struct VOLUME_FOUND {
  bool ErasePolarity = false;
  bool Named = false;
  GUID_BYTES VolumeName = {};
  std::vector<std::pair<uint32_t, uint32_t>> BlockMap;  // (blocks, length)
  std::vector<FILE_FOUND> Files;                        // pad files excluded
  std::vector<std::string> Problems;                    // empty for a well-formed volume
};

// Checks every rule of the volume and file layout and collects what breaks.
VOLUME_FOUND Read(const std::vector<uint8_t> &Volume);

}  // namespace VolumeReader
