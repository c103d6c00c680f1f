// The files of a firmware volume GenFds wrote (FV/DXEFV.Fv and the like):
// where check-pcd-tokens.sh looks for the token provider.
#pragma once

#include <string>
#include <vector>

#include "Pi/FirmwareFile.h"
#include "Uefi/Types.h"

struct VOLUME_ENTRY {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
};

// The live files at the top of Volume, an FFS2 volume image (nested
// volumes are not opened). Empty on success; otherwise why Volume is not
// such a volume, and Files is empty.
std::string ListVolumeFiles(const std::vector<UINT8> &Volume, std::vector<VOLUME_ENTRY> &Files);
