// Reading a whole flash image as the firmware would find its contents:
// the BIOS region behind an Intel flash descriptor, every firmware volume
// in it, the volumes nested in volume-image sections, and every file's
// sections, compressed or CRC-wrapped ones unpacked. What cannot be read
// is listed with its place, never silently left out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Uefi/Types.h"

struct FOUND_VOLUME {
  UINTN Number = 0;    // in the order found, from 0
  int Parent = -1;     // the volume whose file holds it; -1 for one in the flash itself
  UINT8 HolderType = 0;  // that file's type (0x0B: a volume-image file the DXE core dispatches)
  std::string Where;   // "at image offset 0x84000", "in file ... of volume #1"
  UINT64 Offset = 0;   // of a volume in the flash: from the image's start
  UINT64 Length = 0;
  EFI_GUID FileSystem = {};
  bool Named = false;  // the extended header's name
  EFI_GUID Name = {};
  std::vector<UINT8> Bytes;  // the whole volume, kept for a variable store only
};

struct FOUND_SECTION {
  UINT8 Type = 0;
  std::vector<UINT8> Data;  // after the section's header
};

struct FOUND_FILE {
  UINTN Volume = 0;   // its FOUND_VOLUME's Number
  UINTN Offset = 0;   // of its header, from its volume's start
  EFI_GUID Name = {};
  UINT8 Type = 0;
  std::vector<FOUND_SECTION> Sections;  // the leaf sections, in order, unpacked
};

struct FIRMWARE_IMAGE {
  bool Descriptor = false;  // an Intel flash descriptor; only its BIOS region is read
  UINT64 BiosBase = 0, BiosEnd = 0;
  std::vector<FOUND_VOLUME> Volumes;
  std::vector<FOUND_FILE> Files;
  std::vector<std::string> Unreadable;  // each: what could not be read, and where
};

// Fills Image from the flash image Bytes. Empty when Bytes is a firmware
// image (at least one volume found); otherwise why it is not one.
// Whatever could not be read on the way is in Image.Unreadable.
std::string ReadFirmwareImage(const std::vector<UINT8> &Bytes, FIRMWARE_IMAGE &Image);

// "volume #2 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1" (or "unnamed").
std::string VolumeText(const FOUND_VOLUME &Volume);
