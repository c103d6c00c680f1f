// The board's 8-bit dynamic PCD record for tokens 831 to 833, in front of
// the firmware's PCD protocol. Stock OVMF's PCD database has no such
// tokens, and a driver cannot add tokens to it; so the driver puts an
// interface of its own on the firmware's handle in place of the firmware's
// (ReinstallProtocolInterface), which is what LocateProtocol finds from then
// on. Its entries are the firmware's own, but for Get8, GetSize and Set8,
// which serve the three tokens here and pass every other token on.
// Drivers that looked the firmware's interface up before keep using it; it
// stays in place, unchanged.
//
// The layout is the platform's, written out here: 31 entries of 8 bytes,
// Get8 at byte 8, GetSize at 56, Set8 at 120; no entry receives the
// interface.
#include "PlatformDriver.h"

#include "EntryTable.h"

namespace {

constexpr EFI_GUID PCD_GUID = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
constexpr UINTN FIRST_TOKEN = 831;
constexpr UINTN TOKEN_COUNT = 3;

using PCD_GET8 = UINT8(EFIAPI *)(UINTN TokenNumber);
using PCD_GET_SIZE = UINTN(EFIAPI *)(UINTN TokenNumber);
using PCD_SET8 = EFI_STATUS(EFIAPI *)(UINTN TokenNumber, UINT8 Value);

constexpr UINTN GET8_OFFSET = 8;
constexpr UINTN GET_SIZE_OFFSET = 56;
constexpr UINTN SET8_OFFSET = 120;

PCD_ENTRIES Front;
VOID **Firmware;  // the firmware's interface, null when it has none
UINT8 Values[TOKEN_COUNT];

BOOLEAN Ours(UINTN TokenNumber) { return TokenNumber - FIRST_TOKEN < TOKEN_COUNT; }

template <typename ENTRY>
ENTRY FirmwareEntry(UINTN ByteOffset) {
  return reinterpret_cast<ENTRY>(Firmware[ByteOffset / ENTRY_SIZE]);
}

UINT8 EFIAPI RecordGet8(UINTN TokenNumber) {
  if (Ours(TokenNumber)) {
    return Values[TokenNumber - FIRST_TOKEN];
  }
  return Firmware != nullptr ? FirmwareEntry<PCD_GET8>(GET8_OFFSET)(TokenNumber) : 0;
}

UINTN EFIAPI RecordGetSize(UINTN TokenNumber) {
  if (Ours(TokenNumber)) {
    return sizeof(UINT8);
  }
  return Firmware != nullptr ? FirmwareEntry<PCD_GET_SIZE>(GET_SIZE_OFFSET)(TokenNumber) : 0;
}

// Every Set8 is recorded, the three tokens' and any other, which the
// firmware's database gets as it stands.
EFI_STATUS EFIAPI RecordSet8(UINTN TokenNumber, UINT8 Value) {
  AppendTrace(Trace, TracePcdSet8, TokenNumber, Value, 0, 0, __builtin_return_address(0));
  if (Ours(TokenNumber)) {
    Values[TokenNumber - FIRST_TOKEN] = Value;
    return EFI_SUCCESS;
  }
  return Firmware != nullptr ? FirmwareEntry<PCD_SET8>(SET8_OFFSET)(TokenNumber, Value) : EFI_NOT_FOUND;
}

}  // namespace

UINT8 PcdRecordValue(UINTN TokenNumber) { return RecordGet8(TokenNumber); }

EFI_STATUS FrontFirmwarePcd() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  Front.FillWithTraps();
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &PCD_GUID, nullptr, &HandleCount, &Handles))) {
    Handle = HandleCount > 0 ? Handles[0] : nullptr;
    BootServices->FreePool(Handles);
  }
  if (Handle != nullptr &&
      EFI_ERROR(BootServices->HandleProtocol(Handle, &PCD_GUID, reinterpret_cast<VOID **>(&Firmware)))) {
    Firmware = nullptr;
  }
  if (Firmware != nullptr) {
    for (UINTN Index = 0; Index < sizeof(Front.Entries) / ENTRY_SIZE; Index++) {
      Front.Entries[Index] = Firmware[Index];
    }
  }
  Front.Place<GET8_OFFSET>(RecordGet8);
  Front.Place<GET_SIZE_OFFSET>(RecordGetSize);
  Front.Place<SET8_OFFSET>(RecordSet8);
  if (Firmware != nullptr) {
    return BootServices->ReinstallProtocolInterface(Handle, &PCD_GUID, Firmware, Front.Interface());
  }
  Handle = nullptr;
  return BootServices->InstallProtocolInterface(&Handle, &PCD_GUID, EFI_NATIVE_INTERFACE, Front.Interface());
}
