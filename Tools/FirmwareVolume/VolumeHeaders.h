// Reading a PI firmware volume (FFS2) out of an image: its header and its
// files, each checked as the firmware checks them before it trusts one.
// Every error says what was found and where.
#pragma once

#include <string>
#include <vector>

#include "Pi/FirmwareFile.h"
#include "Uefi/Types.h"

inline constexpr UINTN SMALLEST_VOLUME_HEADER = 72;  // header, one block run, terminator

// "0x" and upper-case hex digits, no leading zeros.
std::string Hex(UINT64 Value);

bool AllErased(const std::vector<UINT8> &Bytes, UINTN From, UINTN To, UINT8 Erased);

struct VOLUME_AT {
  UINTN Offset = 0;
  UINTN Length = 0;
  UINTN HeaderLength = 0;
  bool ErasePolarity = true;
  bool Named = false;
  EFI_GUID Name = {};
};

// The FFS2 volume header at Offset, which must end by Limit. What names the
// volume in the messages.
std::string ReadVolume(const std::vector<UINT8> &Bytes, UINTN Offset, UINTN Limit, const std::string &What,
                       VOLUME_AT &Volume);

struct FILE_AT {
  UINTN Offset = 0;  // from the start of Bytes
  UINTN Size = 0;
  EFI_FFS_FILE_HEADER Header = {};
};

// Whether a file with that State is one the firmware reads: its header and
// data written, and neither deleted nor marked invalid (the bits read
// inverted when erased bytes are ones).
bool FileIsLive(UINT8 State, bool ErasePolarity);

// Every file of Volume, and where its free space begins (from the
// volume's start). The free space must read erased to the volume's end.
std::string ReadFiles(const std::vector<UINT8> &Bytes, const VOLUME_AT &Volume, const std::string &What,
                      std::vector<FILE_AT> &Files, UINTN &FreeStart);
