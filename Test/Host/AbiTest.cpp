// The firmware facts the loader depends on, stated here from the UEFI, PI
// and platform interface definitions and compared with the loader's own
// headers: every GUID it uses, byte by byte, and the offset of every table
// field and protocol entry that the loader or the fake firmware reaches.
// A GUID mistyped or a field moved in a header (static_assert and all)
// fails here, on the host, before any firmware sees it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CorvaneLoader.h"
#include "Platform/Pcd.h"
#include "Platform/PlatformHooks.h"
#include "Uefi/EventGroups.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"
#include "Uefi/SimpleTextOutput.h"
#include "Uefi/SystemTable.h"

namespace {

// Two table-driven tests hold the loader's headers against literals typed in here. For
// identifiers, the text form is parsed into its 16-byte memory image and compared with the raw
// bytes of the header's constant. For layouts, the compiler's own offsetof result is compared with
// a plain number. The tests share no state and call no firmware, so they can run in any order.
// Only what has a row is compared, so a newly used identifier or field needs its own row.
int HexValue(char Digit) {
  if (Digit >= '0' && Digit <= '9') return Digit - '0';
  if (Digit >= 'a' && Digit <= 'f') return Digit - 'a' + 10;
  if (Digit >= 'A' && Digit <= 'F') return Digit - 'A' + 10;
  return -1;
}

// The 16 bytes of a GUID written as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX:
// the first three groups are little-endian numbers, the last eight bytes
// are stored as written.
std::vector<UINT8> GuidBytesFromText(const std::string &Text) {
  // Bytes are first gathered in the order they are written and put into memory order at the end.
  // The bound is Index + 1 < size, not Index < size - 1, so empty text cannot wrap around and the
  // second digit of a pair is always in range.
  std::vector<UINT8> Bytes;
  for (size_t Index = 0; Index + 1 < Text.size(); Index++) {
    // A dash is skipped only between pairs. One that splits a pair reaches HexValue, which returns
    // -1, and the expectation below reports it.
    if (Text[Index] == '-') {
      continue;
    }
    // Two statements fix the order: the first digit is the high half, and the increment then moves
    // on to the low one. "5B" gives 5 and 11, stored as 0x5B.
    const int High = HexValue(Text[Index]);
    const int Low = HexValue(Text[++Index]);
    EXPECT_TRUE(High >= 0 && Low >= 0) << Text;
    Bytes.push_back(static_cast<UINT8>(High << 4 | Low));
  }
  EXPECT_EQ(Bytes.size(), 16u) << Text;
  // EXPECT_EQ records a failure but does not stop, so the size is forced to 16 to keep the
  // reversals below inside the vector even for malformed text.
  Bytes.resize(16);
  // For 5B1B31A1-9562-11D2-8E3F-..., the three reversals give A1 31 1B 5B, then 62 95, then D2 11;
  // 8E 3F and the rest stay as written.
  std::reverse(Bytes.begin(), Bytes.begin() + 4);
  std::reverse(Bytes.begin() + 4, Bytes.begin() + 6);
  std::reverse(Bytes.begin() + 6, Bytes.begin() + 8);
  return Bytes;
}

// Copies the structure exactly as it lies in memory, so the comparison covers field order and size
// as well as values. It matches the parsed text only on a little-endian host.
std::vector<UINT8> BytesOf(const EFI_GUID &Guid) {
  std::vector<UINT8> Bytes(sizeof(Guid));
  std::memcpy(Bytes.data(), &Guid, sizeof(Guid));
  return Bytes;
}

TEST(Abi, EveryGuidTheLoaderUsesIsTheOneItsDefinitionGives) {
  struct Row {
    const char *Name;
    const EFI_GUID &Used;  // what the loader passes to the firmware
    const char *Text;
  };
  // The loaded-image identifier has two rows because the headers offer it both as a type's member
  // and as a separate constant; checking both against one text keeps them equal.
  const Row Rows[] = {
      {"EFI_LOADED_IMAGE_PROTOCOL", EFI_LOADED_IMAGE_PROTOCOL::Guid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"EFI_LOADED_IMAGE_PROTOCOL_GUID", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"EFI_DEVICE_PATH_PROTOCOL", EFI_DEVICE_PATH_PROTOCOL::Guid, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {"EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::Guid,
       "05C99A21-C70F-4AD2-8A5F-35DF3343F51E"},
      {"PCD_PROTOCOL", PCD_PROTOCOL::Guid, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
      {"EFI_SIMPLE_POINTER_PROTOCOL", EFI_SIMPLE_POINTER_PROTOCOL::Guid, "31878C87-0B75-11D5-9A4F-0090273FC14D"},
      {"EFI_GRAPHICS_OUTPUT_PROTOCOL", EFI_GRAPHICS_OUTPUT_PROTOCOL::Guid, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
      {"PRELAUNCH_HOOK_PROTOCOL", PRELAUNCH_HOOK_PROTOCOL::Guid, "7C28DAA7-AB8F-4975-8AD2-F4BA2F12A3B0"},
      {"SCREEN_REGION_PROTOCOL", SCREEN_REGION_PROTOCOL::Guid, "EA52F05F-EE81-45B7-807A-CEEFBE9BA6C2"},
      {"EFI_EVENT_GROUP_READY_TO_BOOT", EFI_EVENT_GROUP_READY_TO_BOOT, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {"PAYLOAD_FILE_GUID", PAYLOAD_FILE_GUID, "FBB3F083-5787-45AF-BADC-664854100F20"},
  };
  for (const Row &Each : Rows) {
    EXPECT_EQ(BytesOf(Each.Used), GuidBytesFromText(Each.Text)) << Each.Name << " is not " << Each.Text;
  }
  // Ties the textual path to the same identifier as the last row. Unlike the byte comparison, this
  // one is case-sensitive, so the lowercase "45af" must match exactly. Wrapping in std::u16string
  // compares characters, not pointers.
  EXPECT_EQ(std::u16string(PAYLOAD_FILE_PATH_TEXT), u"FvFile(FBB3F083-5787-45af-BADC-664854100F20)");
}

// Expands to an initializer in Row's member order: FIELD(EFI_SYSTEM_TABLE, ConOut, 64) becomes the
// name "EFI_SYSTEM_TABLE.ConOut", its offsetof and 64.
#define FIELD(Type, Field, Offset) {#Type "." #Field, offsetof(Type, Field), Offset}

TEST(Abi, EveryTableFieldAndEntryReachedSitsAtItsDefinedOffset) {
  struct Row {
    const char *Name;
    size_t Actual;
    size_t Defined;
  };
  // The numbers assume 8-byte pointers, so a 32-bit build would fail. In the boot services a
  // 24-byte header comes first, so AllocatePool at 64 is entry (64 - 24) / 8 = 5, counting from
  // zero. An entry added or dropped earlier in a table shifts every later one and shows up in
  // their rows.
  const Row Rows[] = {
      FIELD(EFI_TABLE_HEADER, Revision, 8),
      FIELD(EFI_SYSTEM_TABLE, ConsoleOutHandle, 56),
      FIELD(EFI_SYSTEM_TABLE, ConOut, 64),
      FIELD(EFI_SYSTEM_TABLE, RuntimeServices, 88),
      FIELD(EFI_SYSTEM_TABLE, BootServices, 96),
      FIELD(EFI_BOOT_SERVICES, AllocatePool, 64),
      FIELD(EFI_BOOT_SERVICES, FreePool, 72),
      FIELD(EFI_BOOT_SERVICES, CreateEvent, 80),
      FIELD(EFI_BOOT_SERVICES, SignalEvent, 104),
      FIELD(EFI_BOOT_SERVICES, CloseEvent, 112),
      FIELD(EFI_BOOT_SERVICES, HandleProtocol, 152),
      FIELD(EFI_BOOT_SERVICES, LoadImage, 200),
      FIELD(EFI_BOOT_SERVICES, StartImage, 208),
      FIELD(EFI_BOOT_SERVICES, UnloadImage, 224),
      FIELD(EFI_BOOT_SERVICES, LocateProtocol, 320),
      FIELD(EFI_BOOT_SERVICES, CreateEventEx, 368),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 8),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 16),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 32),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 48),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 56),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80),
      FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 84),
      FIELD(EFI_DEVICE_PATH_PROTOCOL, Length, 2),
      FIELD(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDeviceNode, 0),
      FIELD(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, 8),
      FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset, 0),
      FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8),
      FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute, 40),
      FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen, 48),
      FIELD(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 72),
      FIELD(SIMPLE_TEXT_OUTPUT_MODE, Attribute, 8),
      FIELD(EFI_SIMPLE_POINTER_PROTOCOL, Reset, 0),
      FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 24),
      FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode, 0),
      FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info, 8),
      FIELD(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo, 16),
      FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution, 4),
      FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution, 8),
      FIELD(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine, 32),
      // The platform's protocols: records of 8-byte entries.
      FIELD(PCD_PROTOCOL, Set8, 120),
      FIELD(PRELAUNCH_HOOK_PROTOCOL, PreLaunch, 40),
      FIELD(SCREEN_REGION_PROTOCOL, SetRegion, 40),
      FIELD(SCREEN_REGION_PROTOCOL, Apply, 16),
      FIELD(SCREEN_REGION_PROTOCOL, Finish, 24),
  };
  // A mismatch does not end the loop, so one run names every displaced field.
  for (const Row &Each : Rows) {
    EXPECT_EQ(Each.Actual, Each.Defined) << Each.Name;
  }
}

#undef FIELD

}  // namespace
