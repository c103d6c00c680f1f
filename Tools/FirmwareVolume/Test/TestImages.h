// Stand-in PE32+ images for the host tools' tests: the headers the image
// checks read, at the offsets of the PE/COFF specification, and a pattern
// after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The headers a PE32+ image starts with (0x108 bytes, no sections), then
// Size bytes in all, the rest a pattern so that a misplaced copy shows.
inline std::vector<uint8_t> MakeImage(size_t Size, uint16_t Magic = 0x020B, uint16_t Machine = 0x8664,
                                      uint16_t Subsystem = 10) {
  std::vector<uint8_t> Image(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Image[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }
  // A field past the end of a short image is left out, so that its end
  // falls inside the headers.
  const auto Put = [&Image](size_t Offset, uint32_t Value, size_t Width) {
    for (size_t Index = 0; Index < Width && Offset + Index < Image.size(); Index++) {
      Image[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
    }
  };
  Put(0, 0x5A4D, 2);
  Put(0x3C, 0x80, 4);
  Put(0x80, 0x00004550, 4);
  Put(0x84, Machine, 2);
  Put(0x86, 0, 2);        // no sections
  Put(0x94, 0x70, 2);     // size of the optional header: no data directories
  Put(0x98, Magic, 2);
  Put(0x98 + 60, 0x108, 4);  // SizeOfHeaders: to the end of the optional header
  Put(0x98 + 68, Subsystem, 2);
  return Image;
}
