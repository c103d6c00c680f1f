// New variables are appended, never written over old ones, and an old copy
// is retired by clearing its state bits, as the firmware itself does it on
// flash: so the store reads as the firmware would have left it had it set
// the variables itself.
#include "VariableStore.h"

#include <cstring>

#include "ByteFields.h"
#include "GuidText.h"
#include "LoadOption.h"
#include "Pi/FirmwareVolume.h"
#include "Uefi/LoadOption.h"
#include "VariableStoreFormat.h"
#include "VolumeImage.h"

namespace {

constexpr UINT32 BOOT_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN LARGEST_OPTION_NUMBER = 0xFFFF;

std::vector<UINT8> VariableBytes(const std::u16string &Name, const std::vector<UINT8> &Data) {
  const std::vector<UINT8> NameBytes = Ucs2Bytes(Name);
  AUTHENTICATED_VARIABLE_HEADER Header = {};
  Header.StartId = VARIABLE_DATA;
  Header.State = VAR_ADDED;
  Header.Attributes = BOOT_VARIABLE_ATTRIBUTES;
  Header.NameSize = NameBytes.size();
  Header.DataSize = Data.size();
  Header.VendorGuid = EFI_GLOBAL_VARIABLE;
  std::vector<UINT8> Bytes(sizeof(Header));
  std::memcpy(Bytes.data(), &Header, sizeof(Header));
  Bytes.insert(Bytes.end(), NameBytes.begin(), NameBytes.end());
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

bool IsGlobal(const VARIABLE_FOUND &Variable) { return GuidEquals(Variable.VendorGuid, EFI_GLOBAL_VARIABLE); }

}  // namespace

int BootOptionNumber(const std::u16string &Name) {
  if (Name.size() != 8 || Name.compare(0, 4, u"Boot") != 0) {
    return -1;
  }
  int Number = 0;
  for (UINTN Index = 4; Index < 8; Index++) {
    const char16_t Digit = Name[Index];
    if (Digit >= u'0' && Digit <= u'9') {
      Number = Number * 16 + (Digit - u'0');
    } else if (Digit >= u'A' && Digit <= u'F') {
      Number = Number * 16 + (Digit - u'A' + 10);
    } else {
      return -1;
    }
  }
  return Number;
}

std::u16string BootOptionName(UINT16 Number) {
  static const char16_t DIGITS[] = u"0123456789ABCDEF";
  std::u16string Name = u"Boot";
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    Name += DIGITS[(Number >> Shift) & 0xF];
  }
  return Name;
}

bool VariableIsLive(UINT8 State) {
  return State == VAR_ADDED || State == (VAR_ADDED & VAR_IN_DELETED_TRANSITION);
}

std::string ParseVariableStore(const std::vector<UINT8> &Vars, VARIABLE_STORE &Store) {
  constexpr UINTN HEADER_LENGTH_OFFSET = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);
  if (Vars.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      ReadLe(Vars, __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE) {
    return "no firmware volume at its start (no _FVH signature)";
  }
  const EFI_GUID FileSystem = GuidAt(Vars, __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  if (!GuidEquals(FileSystem, EFI_SYSTEM_NV_DATA_FV_GUID)) {
    return "its volume has file system " + FormatGuid(FileSystem) + ", not the variable store's " +
           FormatGuid(EFI_SYSTEM_NV_DATA_FV_GUID);
  }
  const UINTN VolumeLength = ReadLe(Vars, __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  if (VolumeLength > Vars.size()) {
    return "its volume is " + std::to_string(VolumeLength) + " bytes long but the file has " +
           std::to_string(Vars.size()) + " (a truncated image?)";
  }
  Store.StoreOffset = ReadLe(Vars, HEADER_LENGTH_OFFSET, 2);
  if (Store.StoreOffset + sizeof(VARIABLE_STORE_HEADER) > VolumeLength) {
    return "its volume has no room for a variable store header";
  }
  const EFI_GUID Signature = GuidAt(Vars, Store.StoreOffset);
  if (GuidEquals(Signature, EFI_VARIABLE_GUID)) {
    return "its store holds plain variable headers, not authenticated ones";
  }
  if (!GuidEquals(Signature, EFI_AUTHENTICATED_VARIABLE_GUID)) {
    return "no authenticated variable store after its volume header (found " + FormatGuid(Signature) + ")";
  }
  const UINTN StoreSize = ReadLe(Vars, Store.StoreOffset + __builtin_offsetof(VARIABLE_STORE_HEADER, Size), 4);
  const UINT8 Format = Vars[Store.StoreOffset + __builtin_offsetof(VARIABLE_STORE_HEADER, Format)];
  const UINT8 State = Vars[Store.StoreOffset + __builtin_offsetof(VARIABLE_STORE_HEADER, State)];
  if (StoreSize < sizeof(VARIABLE_STORE_HEADER) || StoreSize > VolumeLength - Store.StoreOffset) {
    return "its variable store claims " + std::to_string(StoreSize) + " bytes, out of its volume";
  }
  if (Format != VARIABLE_STORE_FORMATTED || State != VARIABLE_STORE_HEALTHY) {
    return "its variable store is not formatted and healthy (format " + std::to_string(Format) + ", state " +
           std::to_string(State) + ")";
  }
  Store.StoreEnd = Store.StoreOffset + StoreSize;

  UINTN Offset = AlignUp(Store.StoreOffset + sizeof(VARIABLE_STORE_HEADER), VARIABLE_HEADER_ALIGNMENT);
  while (Offset + sizeof(AUTHENTICATED_VARIABLE_HEADER) <= Store.StoreEnd && ReadLe(Vars, Offset, 2) == VARIABLE_DATA) {
    AUTHENTICATED_VARIABLE_HEADER Header;
    std::memcpy(&Header, &Vars[Offset], sizeof(Header));
    const UINTN Name = Offset + sizeof(Header);
    if (Header.NameSize > Store.StoreEnd - Name || Header.DataSize > Store.StoreEnd - Name - Header.NameSize ||
        Header.NameSize % 2 != 0) {
      return "its variable at offset " + std::to_string(Offset) + " runs out of the store";
    }
    VARIABLE_FOUND Variable;
    Variable.Offset = Offset;
    Variable.State = Header.State;
    Variable.Attributes = Header.Attributes;
    Variable.VendorGuid = Header.VendorGuid;
    for (UINTN Unit = 0; Unit + 2 < Header.NameSize; Unit += 2) {
      Variable.Name.push_back(static_cast<char16_t>(ReadLe(Vars, Name + Unit, 2)));
    }
    Variable.Data.assign(Vars.begin() + Name + Header.NameSize,
                         Vars.begin() + Name + Header.NameSize + Header.DataSize);
    Store.Variables.push_back(std::move(Variable));
    Offset = AlignUp(Name + Header.NameSize + Header.DataSize, VARIABLE_HEADER_ALIGNMENT);
  }
  for (VARIABLE_FOUND &Variable : Store.Variables) {
    Variable.Live = Variable.State == VAR_ADDED;
    if (Variable.State == (VAR_ADDED & VAR_IN_DELETED_TRANSITION)) {
      Variable.Live = true;
      for (const VARIABLE_FOUND &Other : Store.Variables) {
        if (Other.State == VAR_ADDED && Other.Name == Variable.Name && GuidEquals(Other.VendorGuid, Variable.VendorGuid)) {
          Variable.Live = false;
        }
      }
    }
  }
  Store.FreeOffset = Offset < Store.StoreEnd ? Offset : Store.StoreEnd;
  for (UINTN Index = Store.FreeOffset; Index < Store.StoreEnd; Index++) {
    if (Vars[Index] != 0xFF) {
      return "its variable store holds bytes that are neither a variable nor erased at offset " +
             std::to_string(Index);
    }
  }
  return {};
}

std::string AddBootOption(const std::vector<UINT8> &Vars, const VARIABLE_STORE &Store,
                          const std::vector<UINT8> &LoadOption, std::vector<UINT8> &Result,
                          BOOT_OPTION_REPORT &Report) {
  const std::vector<UINT8> Path = LoadOptionFilePath(LoadOption);
  std::vector<bool> Taken(LARGEST_OPTION_NUMBER + 1, false);
  int Same = -1;
  const VARIABLE_FOUND *OldOrder = nullptr;
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    if (!Variable.Live || !IsGlobal(Variable)) {
      continue;
    }
    const int Number = BootOptionNumber(Variable.Name);
    if (Number >= 0) {
      Taken[Number] = true;
      if (Same < 0 && LoadOptionFilePath(Variable.Data) == Path) {
        Same = Number;
      }
    } else if (Variable.Name == u"BootOrder") {
      OldOrder = &Variable;
    }
  }
  int Number = Same;
  for (UINTN Candidate = 0; Number < 0 && Candidate <= LARGEST_OPTION_NUMBER; Candidate++) {
    if (!Taken[Candidate]) {
      Number = static_cast<int>(Candidate);
    }
  }
  if (Number < 0) {
    return "the variable store holds all 65536 boot options already";
  }
  Report.OptionNumber = static_cast<UINT16>(Number);
  Report.BootOrder = {Report.OptionNumber};
  if (OldOrder != nullptr) {
    for (UINTN Offset = 0; Offset + 2 <= OldOrder->Data.size(); Offset += 2) {
      const UINT16 Entry = static_cast<UINT16>(ReadLe(OldOrder->Data, Offset, 2));
      if (Entry != Report.OptionNumber) {
        Report.BootOrder.push_back(Entry);
      }
    }
  }
  std::vector<UINT8> Order;
  for (const UINT16 Entry : Report.BootOrder) {
    Order.push_back(static_cast<UINT8>(Entry));
    Order.push_back(static_cast<UINT8>(Entry >> 8));
  }

  const std::vector<UINT8> Option = VariableBytes(BootOptionName(Report.OptionNumber), LoadOption);
  const std::vector<UINT8> OrderVariable = VariableBytes(u"BootOrder", Order);
  const UINTN OrderOffset = AlignUp(Store.FreeOffset + Option.size(), VARIABLE_HEADER_ALIGNMENT);
  const UINTN End = OrderOffset + OrderVariable.size();
  if (End > Store.StoreEnd) {
    return "the variable store has " + std::to_string(Store.StoreEnd - Store.FreeOffset) +
           " bytes free, the boot option and BootOrder need " + std::to_string(End - Store.FreeOffset) + ": " +
           std::to_string(End - Store.StoreEnd) + " bytes too many";
  }
  Result = Vars;
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    if (VariableIsLive(Variable.State) && IsGlobal(Variable) &&
        (Variable.Name == BootOptionName(Report.OptionNumber) || Variable.Name == u"BootOrder")) {
      Result[Variable.Offset + __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, State)] &= VAR_DELETED;
    }
  }
  std::memcpy(&Result[Store.FreeOffset], Option.data(), Option.size());
  std::memcpy(&Result[OrderOffset], OrderVariable.data(), OrderVariable.size());
  const UINTN Used = AlignUp(End, VARIABLE_HEADER_ALIGNMENT);
  Report.StoreFree = Used < Store.StoreEnd ? Store.StoreEnd - Used : 0;
  return {};
}
