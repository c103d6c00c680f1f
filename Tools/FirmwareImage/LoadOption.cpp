#include "LoadOption.h"

#include "Uefi/DevicePath.h"
#include "Uefi/LoadOption.h"

namespace {

constexpr UINTN GUID_NODE_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
static_assert(GUID_NODE_LENGTH == 20, "Fv() and FvFile() nodes: header and GUID");

void AppendGuidNode(std::vector<UINT8> &Path, UINT8 SubType, const EFI_GUID &Guid) {
  const UINT8 Header[] = {MEDIA_DEVICE_PATH, SubType, static_cast<UINT8>(GUID_NODE_LENGTH), 0};
  Path.insert(Path.end(), Header, Header + sizeof(Header));
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *>(&Guid);
  Path.insert(Path.end(), GuidBytes, GuidBytes + sizeof(Guid));
}

void AppendLe(std::vector<UINT8> &Bytes, UINT64 Value, UINTN Width) {
  for (UINTN Index = 0; Index < Width; Index++) {
    Bytes.push_back(static_cast<UINT8>(Value >> (8 * Index)));
  }
}

}  // namespace

std::vector<UINT8> FvFilePath(const EFI_GUID &Volume, const EFI_GUID &File) {
  std::vector<UINT8> Path;
  AppendGuidNode(Path, MEDIA_PIWG_FW_VOL_DP, Volume);
  AppendGuidNode(Path, MEDIA_PIWG_FW_FILE_DP, File);
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
  Path.insert(Path.end(), End, End + sizeof(End));
  return Path;
}

std::vector<UINT8> Ucs2Bytes(const std::u16string &Text) {
  std::vector<UINT8> Bytes;
  for (const char16_t Unit : Text) {
    AppendLe(Bytes, Unit, 2);
  }
  AppendLe(Bytes, 0, 2);
  return Bytes;
}

std::vector<UINT8> BuildLoadOption(UINT32 Attributes, const std::u16string &Description,
                                   const std::vector<UINT8> &FilePath, const std::vector<UINT8> &OptionalData) {
  std::vector<UINT8> Option;
  AppendLe(Option, Attributes, 4);
  AppendLe(Option, FilePath.size(), 2);
  const std::vector<UINT8> Text = Ucs2Bytes(Description);
  Option.insert(Option.end(), Text.begin(), Text.end());
  Option.insert(Option.end(), FilePath.begin(), FilePath.end());
  Option.insert(Option.end(), OptionalData.begin(), OptionalData.end());
  return Option;
}

std::vector<UINT8> LoadOptionFilePath(const std::vector<UINT8> &Option) {
  if (Option.size() < sizeof(EFI_LOAD_OPTION)) {
    return {};
  }
  const UINTN PathLength = Option[4] | (Option[5] << 8);
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  while (Offset + 2 <= Option.size() && (Option[Offset] | Option[Offset + 1]) != 0) {
    Offset += 2;
  }
  Offset += 2;  // the description's terminator
  if (Offset > Option.size() || Option.size() - Offset < PathLength) {
    return {};
  }
  return std::vector<UINT8>(Option.begin() + Offset, Option.begin() + Offset + PathLength);
}
