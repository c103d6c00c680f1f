/*
 * Takes a firmware volume image apart from its header through its files to its free space, and
 * collects both the contents and a text for each rule found broken. Most breaches are only noted
 * and the walk goes on, so one run can report several; it stops where a bad length leaves no place
 * to continue from. The header comes first because its length and erase polarity steer the file
 * walk, which hands pad files to the extended header check and other files to the section reader.
 * Results and problems gather in one VOLUME_FOUND.
 */
#include "VolumeReader.h"

namespace VolumeReader {
namespace {

// Kept in the byte order of the volume, so it compares directly with what GuidAt copies out.
constexpr GUID_BYTES FFS2_GUID_BYTES = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                        0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
constexpr uint8_t PAD_FILE_TYPE = 0xF0;
constexpr uint8_t PE32_SECTION = 0x10;
constexpr uint8_t UI_SECTION = 0x15;

uint64_t Le(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Width; Index++) {
    Value |= static_cast<uint64_t>(Bytes[Offset + Index]) << (8 * Index);
  }
  return Value;
}

GUID_BYTES GuidAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  GUID_BYTES Guid;
  for (size_t Index = 0; Index < Guid.size(); Index++) {
    Guid[Index] = Bytes[Offset + Index];
  }
  return Guid;
}

// Covers From up to but not including To; an empty range is true, which lets a file that needs no
// alignment gap pass.
bool AllEqual(const std::vector<uint8_t> &Bytes, size_t From, size_t To, uint8_t Value) {
  for (size_t Index = From; Index < To; Index++) {
    if (Bytes[Index] != Value) {
      return false;
    }
  }
  return true;
}

// Holds references only: the image and the result must outlive it, as they do in Read.
struct READER {
  const std::vector<uint8_t> &Bytes;
  VOLUME_FOUND &Found;

  void Problem(const std::string &Text) { Found.Problems.push_back(Text); }

  // Returns the header length, or 0 when the header is too broken to go on.
  size_t ReadHeader() {
    // 72 is the 56 bytes before the block map, one 8-byte run and the 8-byte terminator.
    if (Bytes.size() < 72) {
      Problem("shorter than a volume header with one block run");
      return 0;
    }
    if (!AllEqual(Bytes, 0, 16, 0)) Problem("zero vector not zero");
    if (GuidAt(Bytes, 16) != FFS2_GUID_BYTES) Problem("file system is not FFS2");
    if (Le(Bytes, 32, 8) != Bytes.size()) Problem("FvLength differs from the image size");
    if (Le(Bytes, 40, 4) != 0x4856465F) Problem("no _FVH signature");
    if (Bytes[55] != 2) Problem("revision is not 2");
    const size_t HeaderLength = Le(Bytes, 48, 2);
    // An even length is needed because the checksum below adds 2-byte words.
    if (HeaderLength < 72 || HeaderLength > Bytes.size() || HeaderLength % 2 != 0) {
      Problem("bad header length");
      return 0;
    }
    // The stored checksum is among the words added, so a good header wraps to zero: if the others
    // sum to 0x1234, it holds 0xEDCC.
    uint16_t Sum = 0;
    for (size_t Offset = 0; Offset < HeaderLength; Offset += 2) {
      Sum = static_cast<uint16_t>(Sum + Le(Bytes, Offset, 2));
    }
    if (Sum != 0) Problem("header checksum does not sum to zero");
    Found.ErasePolarity = (Le(Bytes, 44, 4) & 0x800) != 0;

    // The break leaves Entry on the terminator, which must be the header's last 8 bytes: with one
    // run at 56 it sits at 64, and 64 + 8 is the length 72. Without a terminator Entry runs to the
    // end and the test fails. Covered is summed in 64 bits so that a large run cannot wrap into a
    // match.
    uint64_t Covered = 0;
    size_t Entry = 56;
    for (; Entry + 8 <= HeaderLength; Entry += 8) {
      const uint32_t Blocks = static_cast<uint32_t>(Le(Bytes, Entry, 4));
      const uint32_t Length = static_cast<uint32_t>(Le(Bytes, Entry + 4, 4));
      if (Blocks == 0 && Length == 0) break;
      Found.BlockMap.push_back({Blocks, Length});
      Covered += static_cast<uint64_t>(Blocks) * Length;
    }
    if (Entry + 8 != HeaderLength) Problem("block map does not end with its terminator at the header's end");
    if (Covered != Bytes.size()) Problem("block map does not cover the volume");
    return HeaderLength;
  }

  void ReadSections(FILE_FOUND &File, size_t Start, size_t End) {
    size_t Offset = Start;
    while (Offset < End) {
      if (Offset + 4 > End) {
        Problem("section header runs past its file");
        return;
      }
      const size_t Size = Le(Bytes, Offset, 3);
      // Size counts the 4-byte section header, so a smaller value is wrong, and zero would keep
      // the loop in place forever.
      if (Size < 4 || Offset + Size > End) {
        Problem("section size out of its file");
        return;
      }
      if (Bytes[Offset + 3] == PE32_SECTION) {
        File.Pe32.assign(Bytes.begin() + Offset + 4, Bytes.begin() + Offset + Size);
      } else if (Bytes[Offset + 3] == UI_SECTION) {
        // The smallest text section is 6 bytes: header and terminator. The loop below stops short
        // of the terminator, so a Size of 10 gives two characters.
        if ((Size - 4) % 2 != 0 || Size < 6 || Le(Bytes, Offset + Size - 2, 2) != 0) {
          Problem("user-interface text is not null-terminated UCS-2");
        }
        for (size_t Unit = Offset + 4; Unit + 2 < Offset + Size; Unit += 2) {
          File.UiName.push_back(static_cast<char16_t>(Le(Bytes, Unit, 2)));
        }
      }
      Offset += Size;
      // Sections start at multiples of 4, so one ending at 125 is followed by one at 128. The last
      // needs no padding.
      if (Offset < End) {
        Offset = (Offset + 3) & ~size_t{3};
      }
    }
  }

  // Returns the offset just past the file, or 0 to stop the walk.
  size_t ReadFile(size_t Offset, const uint8_t Erased) {
    // The caller has made sure that the 24 header bytes lie in the volume; Size includes them.
    const size_t Size = Le(Bytes, Offset + 20, 3);
    if (Size < 24 || Offset + Size > Bytes.size()) {
      Problem("file size out of the volume at offset " + std::to_string(Offset));
      return 0;
    }
    uint8_t HeaderSum = 0;
    for (size_t Index = 0; Index < 24; Index++) {
      // The data checksum (17) and the state (23) are left out of the header sum, while the stored
      // header checksum takes part and brings it to zero.
      if (Index != 17 && Index != 23) HeaderSum = static_cast<uint8_t>(HeaderSum + Bytes[Offset + Index]);
    }
    if (HeaderSum != 0) Problem("file header checksum wrong at offset " + std::to_string(Offset));
    uint8_t DataSum = Bytes[Offset + 17];
    for (size_t Index = Offset + 24; Index < Offset + Size; Index++) {
      DataSum = static_cast<uint8_t>(DataSum + Bytes[Index]);
    }
    // With attribute bit 0x40 the data and its stored checksum must sum to zero; without it the
    // checksum byte must be the fixed 0xAA.
    const bool Checksummed = (Bytes[Offset + 19] & 0x40) != 0;
    if (Checksummed ? DataSum != 0 : Bytes[Offset + 17] != 0xAA) {
      Problem("file data checksum wrong at offset " + std::to_string(Offset));
    }
    // State bits are set by flipping erased ones, so with 0xFF as the erased value 'data valid' is
    // stored as 0xF8 and inverts to 0x07.
    const uint8_t State = Erased ? static_cast<uint8_t>(~Bytes[Offset + 23]) : Bytes[Offset + 23];
    if (State != 0x07) Problem("file state is not 'data valid' at offset " + std::to_string(Offset));

    FILE_FOUND File{GuidAt(Bytes, Offset), Bytes[Offset + 18], Offset, {}, {}};
    if (File.Type == PAD_FILE_TYPE) {
      ReadExtendedHeader(Offset, Size);
    } else {
      ReadSections(File, Offset + 24, Offset + Size);
      Found.Files.push_back(File);
    }
    return Offset + Size;
  }

  void ReadExtendedHeader(size_t PadOffset, size_t PadSize) {
    const size_t ExtOffset = Le(Bytes, 52, 2);
    if (ExtOffset == 0) return;
    // The header must directly follow the pad file's own 24 bytes (pad file at 72, offset 96). Its
    // size field at 16 counts the GUID and itself, so 20 is the least.
    if (ExtOffset != PadOffset + 24 || Le(Bytes, ExtOffset + 16, 4) < 20 ||
        ExtOffset + Le(Bytes, ExtOffset + 16, 4) > PadOffset + PadSize) {
      Problem("extended header is not the data of the pad file it lies in");
      return;
    }
    Found.Named = true;
    Found.VolumeName = GuidAt(Bytes, ExtOffset);
  }

  void ReadFiles(size_t HeaderLength) {
    const uint8_t Erased = Found.ErasePolarity ? 0xFF : 0x00;
    const size_t ExtOffset = Le(Bytes, 52, 2);
    if (ExtOffset != 0 && (ExtOffset < HeaderLength + 24 || ExtOffset + 20 > Bytes.size())) {
      Problem("extended header offset out of place");
    }
    size_t Offset = HeaderLength;
    while (Offset != 0) {
      // Files start at multiples of 8: after one ending at 0x131 the next is at 0x138, and the 7
      // bytes between must be erased.
      const size_t Next = (Offset + 7) & ~size_t{7};
      if (Next > Bytes.size() || !AllEqual(Bytes, Offset, Next, Erased)) {
        Problem("gap before offset " + std::to_string(Next) + " is not erased");
        return;
      }
      // An erased header, or too little room for one, ends the files; all that remains must then
      // be erased too.
      if (Next + 24 > Bytes.size() || AllEqual(Bytes, Next, Next + 24, Erased)) {
        if (!AllEqual(Bytes, Next, Bytes.size(), Erased)) Problem("free space is not erased");
        return;
      }
      Offset = ReadFile(Next, Erased);
    }
  }
};

}  // namespace

VOLUME_FOUND Read(const std::vector<uint8_t> &Volume) {
  VOLUME_FOUND Found;
  READER Reader{Volume, Found};
  const size_t HeaderLength = Reader.ReadHeader();
  if (HeaderLength != 0) {
    Reader.ReadFiles(HeaderLength);
    // Asked only when nothing else was found, since an earlier problem may have ended the walk
    // before the pad file was reached.
    if (Le(Volume, 52, 2) != 0 && !Found.Named && Found.Problems.empty()) {
      Reader.Problem("extended header offset set but no pad file holds it");
    }
  }
  return Found;
}

}  // namespace VolumeReader
