// The fake firmware's PCD database: dynamic PCDs by local token number, of
// one size each, DynamicEx ones also by token space and number, behind the
// PCD protocol's 8-bit entries as the platform's PCD driver serves them. A
// set of a token the database does not hold answers EFI_NOT_FOUND, of a
// token of another size EFI_INVALID_PARAMETER; a get of either is the
// driver's assertion, recorded as a fault.
#include "EntryTable.h"
#include "FakeFirmware.h"

namespace Fake {
namespace {

PCD_ENTRIES DatabaseEntries;

using PcdToken = FakeFirmware::PcdToken;

PcdToken *Local(UINTN TokenNumber) {
  auto &Database = FakeFirmware::Active().PcdDatabase;
  const auto It = Database.find(TokenNumber);
  return It == Database.end() ? nullptr : &It->second;
}

PcdToken *Ex(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  for (auto &[Number, Token] : FakeFirmware::Active().PcdDatabase) {
    if (TokenSpace != nullptr && Token.TokenSpace && GuidEquals(*Token.TokenSpace, *TokenSpace) &&
        Token.ExTokenNumber == TokenNumber) {
      return &Token;
    }
  }
  return nullptr;
}

std::string ExName(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return (TokenSpace != nullptr ? GuidName(*TokenSpace) : std::string("null")) + "." + std::to_string(TokenNumber);
}

UINT8 Get8Of(PcdToken *Token, const std::string &Name) {
  if (Token == nullptr || Token->Size != 1) {
    FakeFirmware::Active().Fault("Pcd.Get8 of " + Name + (Token == nullptr ? ", not in the database" : ", not 8-bit"));
    return 0;
  }
  return static_cast<UINT8>(Token->Value);
}

UINTN SizeOf(PcdToken *Token, const std::string &Name) {
  if (Token == nullptr) {
    FakeFirmware::Active().Fault("Pcd.GetSize of " + Name + ", not in the database");
    return 0;
  }
  return Token->Size;
}

EFI_STATUS Set8Of(PcdToken *Token, const std::string &Service, const std::string &Name, UINT8 Value) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  Firmware.Record(Service + " " + Name + " " + std::to_string(Value));
  if (auto Injected = Firmware.Fallible(Service, Name, Name)) {
    return *Injected;
  }
  if (Token == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Token->Size != 1) {
    return EFI_INVALID_PARAMETER;
  }
  Token->Value = Value;
  return EFI_SUCCESS;
}

UINT8 EFIAPI Get8(UINTN TokenNumber) { return Get8Of(Local(TokenNumber), std::to_string(TokenNumber)); }
UINTN EFIAPI GetSize(UINTN TokenNumber) { return SizeOf(Local(TokenNumber), std::to_string(TokenNumber)); }
EFI_STATUS EFIAPI Set8(UINTN TokenNumber, UINT8 Value) {
  return Set8Of(Local(TokenNumber), "Pcd.Set8", std::to_string(TokenNumber), Value);
}
UINT8 EFIAPI Get8Ex(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return Get8Of(Ex(TokenSpace, TokenNumber), ExName(TokenSpace, TokenNumber));
}
UINTN EFIAPI GetSizeEx(const EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return SizeOf(Ex(TokenSpace, TokenNumber), ExName(TokenSpace, TokenNumber));
}
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID *TokenSpace, UINTN TokenNumber, UINT8 Value) {
  return Set8Of(Ex(TokenSpace, TokenNumber), "Pcd.Set8Ex", ExName(TokenSpace, TokenNumber), Value);
}

}  // namespace

// The entries at the byte offsets the PCD protocol has them: Get8 8,
// GetSize 56, Get8Ex 64, GetSizeEx 112, Set8 120, Set8Ex 168.
EFI_HANDLE FakeFirmware::InstallPcdDatabase() {
  DatabaseEntries.FillWithTraps();
  DatabaseEntries.Place<8>(Get8);
  DatabaseEntries.Place<56>(GetSize);
  DatabaseEntries.Place<64>(Get8Ex);
  DatabaseEntries.Place<112>(GetSizeEx);
  DatabaseEntries.Place<120>(Set8);
  DatabaseEntries.Place<168>(Set8Ex);
  return InstallProtocol(nullptr, PCD_PROTOCOL_GUID, DatabaseEntries.Interface());
}

}  // namespace Fake
