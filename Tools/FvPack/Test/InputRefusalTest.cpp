// What FvPack refuses, one rule at a time: GUID texts, PE headers and block
// sizes, each with its own message. The byte values are those of the
// PE/COFF and GUID text formats, written out here.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "FvPackCommand.h"
#include "GuidText.h"
#include "PeImage.h"
#include "VolumeImage.h"

namespace {

constexpr const char GOOD_GUID[] = "fbb3f083-5787-45AF-badc-664854100F20";

TEST(GuidTextRefusal, EveryDashAndEveryGroupIsChecked) {
  struct Case {
    const char *Why;
    std::string Text;
  };
  // One character of GOOD_GUID replaced at Position.
  const auto With = [](size_t Position, char Character) {
    std::string Text = GOOD_GUID;
    Text[Position] = Character;
    return Text;
  };
  const Case Cases[] = {
      {"35 characters", std::string(GOOD_GUID).substr(1)},
      {"37 characters", std::string(GOOD_GUID) + "0"},
      {"no dash at 8", With(8, '0')},
      {"no dash at 13", With(13, '0')},
      {"no dash at 18", With(18, '0')},
      {"no dash at 23", With(23, '0')},
      // Each group, with a character from each gap around the digits.
      {"group 1: '/' below '0'", With(0, '/')},
      {"group 2: ':' between '9' and 'A'", With(9, ':')},
      {"group 3: '`' between 'F' and 'a'", With(14, '`')},
      {"group 4: 'g' above 'f'", With(19, 'g')},
      {"group 5: 'G' between 'F' and 'a'", With(35, 'G')},
      {"group 5: a space", With(24, ' ')},
  };
  for (const Case &Each : Cases) {
    EFI_GUID Guid = {};
    EXPECT_FALSE(ParseGuid(Each.Text, Guid)) << Each.Why << ": " << Each.Text;
  }
  EFI_GUID Guid = {};
  ASSERT_TRUE(ParseGuid(GOOD_GUID, Guid));
  EXPECT_EQ(Guid.Data1, 0xFBB3F083u);
  EXPECT_EQ(Guid.Data2, 0x5787u);
  EXPECT_EQ(Guid.Data3, 0x45AFu);
  const UINT8 Data4[8] = {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20};
  EXPECT_EQ(std::memcmp(Guid.Data4, Data4, sizeof(Data4)), 0);
}

// A PE32+ image header for x86-64 at 0x40, the optional header 0xF0 bytes,
// one section header after it whose data fill the file's last 0x80 bytes,
// in 0x200 bytes: the EFI application the cases below break one field of.
std::vector<UINT8> Image() {
  std::vector<UINT8> Bytes(0x200, 0);
  const auto Put = [&Bytes](size_t Offset, UINT32 Value, size_t Width) {
    for (size_t Index = 0; Index < Width; Index++) {
      Bytes[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
    }
  };
  Put(0x00, 0x5A4D, 2);      // "MZ"
  Put(0x3C, 0x40, 4);        // e_lfanew
  Put(0x40, 0x00004550, 4);  // "PE\0\0"
  Put(0x44, 0x8664, 2);      // Machine
  Put(0x54, 0xF0, 2);        // SizeOfOptionalHeader
  Put(0x58, 0x020B, 2);      // Magic: PE32+
  Put(0x58 + 68, 10, 2);     // Subsystem: EFI application
  Put(0x46, 1, 2);           // NumberOfSections
  Put(0x58 + 60, 0x180, 4);  // SizeOfHeaders
  Put(0x148, 0x7865742E, 4); // the section's name, ".tex"
  Put(0x14C, 0x74, 1);       // "t"
  Put(0x148 + 16, 0x80, 4);  // SizeOfRawData
  Put(0x148 + 20, 0x180, 4); // PointerToRawData
  return Bytes;
}

TEST(PeImageRefusal, EveryHeaderFieldThatDecidesHasItsReason) {
  struct Case {
    const char *Why;
    size_t Offset;  // where Value goes; SIZE_MAX: Image cut to Value bytes
    UINT32 Value;
    size_t Width;
    std::string Reason;
  };
  const Case Cases[] = {
      {"shorter than the DOS header", SIZE_MAX, 0x3F, 0, "no MZ header"},
      {"no MZ", 0x00, 0x4D5A, 2, "no MZ header"},
      {"e_lfanew past the end", 0x3C, 0x201, 4, "the PE header lies outside the file"},
      {"e_lfanew leaves no room for the headers", 0x3C, 0x200 - 25, 4, "the PE header lies outside the file"},
      {"no PE signature", 0x40, 0x00004551, 4, "no PE signature"},
      {"optional header of 1 byte", 0x54, 1, 2, "no optional header"},
      {"optional header magic 0x0107 (ROM)", 0x58, 0x0107, 2, "unknown optional header magic"},
      {"optional header ends before its subsystem", 0x54, 69, 2,
       "the optional header ends before its subsystem field"},
      {"file ends inside the subsystem field", SIZE_MAX, 0x58 + 69, 0,
       "the optional header ends before its subsystem field"},
      {"Windows GUI program", 0x58 + 68, 2, 2, "subsystem 2 (a Windows GUI program), not an EFI application (10)"},
      {"Windows console program", 0x58 + 68, 3, 2,
       "subsystem 3 (a Windows console program), not an EFI application (10)"},
      {"EFI runtime driver", 0x58 + 68, 12, 2, "subsystem 12 (an EFI runtime driver), not an EFI application (10)"},
      {"EFI ROM image", 0x58 + 68, 13, 2, "subsystem 13 (an EFI ROM image), not an EFI application (10)"},
      {"an unnamed subsystem", 0x58 + 68, 99, 2, "subsystem 99, not an EFI application (10)"},
      // Truncated copies: the headers and each section's data in the file.
      {"file ends inside the optional header", SIZE_MAX, 0x147, 0,
       "the optional header of 240 bytes ends, past the end of the file (327 bytes; a truncated copy?)"},
      {"SizeOfHeaders past the end", 0x58 + 60, 0x201, 4, "the headers (SizeOfHeaders 513) end, past the end of the file (512 bytes; a truncated copy?)"},
      {"section table past the end", 0x46, 7, 2, "the section table (7 entries) ends, past the end of the file (512 bytes; a truncated copy?)"},
      {"file ends inside the section table", SIZE_MAX, 0x16F, 0, "the section table (1 entries) ends, past the end of the file (367 bytes; a truncated copy?)"},
      {"section data one byte too long", 0x148 + 16, 0x81, 4,
       "section 1 (.text) ends at byte 513, past the end of the file (512 bytes; a truncated copy?)"},
      {"section data past 4 GiB", 0x148 + 20, 0xFFFFFFF0, 4, "section 1 (.text) ends at byte 4294967408, past the end of the file (512 bytes; a truncated copy?)"},
      {"file ends inside the section data", SIZE_MAX, 0x1FF, 0, "section 1 (.text) ends at byte 512, past the end of the file (511 bytes; a truncated copy?)"},
  };
  ASSERT_EQ(CheckEfiApplicationImage(Image()), "");
  for (const Case &Each : Cases) {
    std::vector<UINT8> Bytes = Image();
    if (Each.Offset == SIZE_MAX) {
      Bytes.resize(Each.Value);
    } else {
      for (size_t Index = 0; Index < Each.Width; Index++) {
        Bytes[Each.Offset + Index] = static_cast<UINT8>(Each.Value >> (8 * Index));
      }
    }
    EXPECT_EQ(CheckEfiApplicationImage(Bytes), Each.Reason) << Each.Why;
  }
}

// The block size is refused by the command line, and by the volume
// builder for callers that skip it.
TEST(BlockSizeRefusal, OnlyNonZeroMultiplesOf8Below4GiB) {
  for (const char *Value : {"", "8x", "0", "12", "99999999999999999999", "0x100000000", "-8"}) {
    std::ostringstream Output, Errors;
    EXPECT_EQ(RunFvPack({"--output", "/nonexistent/Out.fv", "--block-size", Value, std::string(GOOD_GUID) + "=x.efi"},
                        Output, Errors),
              2)
        << "'" << Value << "'";
    EXPECT_NE(Errors.str().find("--block-size takes a non-zero multiple of 8 below 4 GiB, not '" + std::string(Value) +
                                "'"),
              std::string::npos)
        << Errors.str();
  }
  for (UINT32 BlockSize : {0u, 12u}) {
    VOLUME_LAYOUT Layout;
    Layout.BlockSize = BlockSize;
    std::vector<UINT8> Volume;
    EXPECT_EQ(BuildVolume(Layout, {}, Volume), "the block size must be a non-zero multiple of 8") << BlockSize;
    EXPECT_TRUE(Volume.empty());
  }
}

}  // namespace
