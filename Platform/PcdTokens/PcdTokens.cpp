// CorvanePcdTokens: PCD tokens 831 to 833 on a board whose PCD database
// does not number three settings so.
//
// The loader's plain Set8 calls take the database's local token numbers,
// which the build assigns one after the other to the platform's dynamic
// PCDs (a platform has some fifty, not 833). This DXE driver puts an
// interface of its own in front of the firmware's PCD protocol, on the
// firmware's handle (ReinstallProtocolInterface), which is what
// LocateProtocol finds from then on: Get8, GetSize and Set8 of tokens 831
// to 833 become Get8Ex, GetSizeEx and Set8Ex of the board's three named
// settings (BoardSettings.h), and every other entry and token goes to the
// firmware's interface unchanged. Drivers that looked the firmware's
// interface up earlier keep it; it stays as it was.
//
// It has no dependency expression, so it runs once every architectural
// protocol is there, long after the PCD driver (which a DXE phase runs
// first, from its APRIORI list). Without a PCD protocol it installs
// nothing and returns EFI_NOT_FOUND, which unloads it.
#include "BoardSettings.h"
#include "Platform/Pcd.h"
#include "Uefi/SystemTable.h"

namespace {

constexpr UINTN FIRST_TOKEN = 831;
constexpr UINTN SETTING_COUNT = sizeof(BOARD_SETTINGS) / sizeof(BOARD_SETTINGS[0]);
static_assert(SETTING_COUNT == 3);

// The whole PCD protocol: 31 entries of 8 bytes, from SetSku to
// GetNextTokenSpace.
constexpr UINTN PCD_ENTRY_COUNT = 31;

struct FRONT_INTERFACE {
  VOID *Entries[PCD_ENTRY_COUNT];
};

FRONT_INTERFACE Front;
const PCD_PROTOCOL *Firmware;

const BOARD_SETTING *SettingOf(UINTN TokenNumber) {
  return TokenNumber - FIRST_TOKEN < SETTING_COUNT ? &BOARD_SETTINGS[TokenNumber - FIRST_TOKEN] : nullptr;
}

UINT8 EFIAPI FrontGet8(UINTN TokenNumber) {
  const BOARD_SETTING *Setting = SettingOf(TokenNumber);
  return Setting != nullptr ? Firmware->Get8Ex(&Setting->TokenSpace, Setting->TokenNumber) : Firmware->Get8(TokenNumber);
}

UINTN EFIAPI FrontGetSize(UINTN TokenNumber) {
  const BOARD_SETTING *Setting = SettingOf(TokenNumber);
  return Setting != nullptr ? Firmware->GetSizeEx(&Setting->TokenSpace, Setting->TokenNumber)
                            : Firmware->GetSize(TokenNumber);
}

EFI_STATUS EFIAPI FrontSet8(UINTN TokenNumber, UINT8 Value) {
  const BOARD_SETTING *Setting = SettingOf(TokenNumber);
  return Setting != nullptr ? Firmware->Set8Ex(&Setting->TokenSpace, Setting->TokenNumber, Value)
                            : Firmware->Set8(TokenNumber, Value);
}

template <UINTN BYTE_OFFSET, typename FUNCTION>
VOID Place(FUNCTION Function) {
  static_assert(BYTE_OFFSET % sizeof(VOID *) == 0 && BYTE_OFFSET / sizeof(VOID *) < PCD_ENTRY_COUNT);
  Front.Entries[BYTE_OFFSET / sizeof(VOID *)] = reinterpret_cast<VOID *>(Function);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PcdTokensEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, &PCD_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = Handles[0];
  BootServices->FreePool(Handles);
  VOID *Interface = nullptr;
  Status = BootServices->HandleProtocol(Handle, &PCD_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Firmware = static_cast<const PCD_PROTOCOL *>(Interface);
  VOID *const *FirmwareEntries = static_cast<VOID *const *>(Interface);
  for (UINTN Index = 0; Index < PCD_ENTRY_COUNT; Index++) {
    Front.Entries[Index] = FirmwareEntries[Index];
  }
  Place<__builtin_offsetof(PCD_PROTOCOL, Get8)>(FrontGet8);
  Place<__builtin_offsetof(PCD_PROTOCOL, GetSize)>(FrontGetSize);
  Place<__builtin_offsetof(PCD_PROTOCOL, Set8)>(FrontSet8);
  return BootServices->ReinstallProtocolInterface(Handle, &PCD_PROTOCOL_GUID, Interface, &Front);
}
