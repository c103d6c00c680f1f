// LaunchCostBootOrder: the variable image of the launch-cost flash run
// (Tools/launch-cost.sh --in-flash). Given the image that FlashImage wrote
// (Boot#### "CorvaneLoader" first in BootOrder), it adds a boot option
// "CorvaneDirect" that starts the payload from the same volume with the
// same optional data, and makes BootOrder take turns between the two for
// PAIRS pairs: loader then direct, direct then loader, and so on. Every
// launch of the timed payload fails on purpose, so the boot manager works
// through the whole order in one boot.
//
// Usage: LaunchCostBootOrder VARS.fd PAIRS OUT.fd
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CodeImage.h"
#include "FileIo.h"
#include "LoadOption.h"
#include "Uefi/LoadOption.h"
#include "VariableStore.h"
#include "VariableStoreFormat.h"

namespace {

constexpr EFI_GUID PAYLOAD_FILE_GUID = {0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};

const VARIABLE_FOUND *FindLive(const VARIABLE_STORE &Store, const std::u16string &Name) {
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    if (VariableIsLive(Variable.State) && Variable.Name == Name) {
      return &Variable;
    }
  }
  return nullptr;
}

// The optional data of a load option: what follows its description and path.
std::vector<UINT8> OptionalData(const std::vector<UINT8> &Option) {
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  while (Offset + 1 < Option.size() && (Option[Offset] != 0 || Option[Offset + 1] != 0)) {
    Offset += 2;
  }
  Offset += 2 + LoadOptionFilePath(Option).size();
  return Offset < Option.size() ? std::vector<UINT8>(Option.begin() + Offset, Option.end()) : std::vector<UINT8>();
}

int Fail(const std::string &Message) {
  std::fprintf(stderr, "LaunchCostBootOrder: %s\n", Message.c_str());
  return 1;
}

}  // namespace

int main(int ArgumentCount, char **ArgumentValues) {
  const int Pairs = ArgumentCount == 4 ? std::atoi(ArgumentValues[2]) : 0;
  if (Pairs < 1 || Pairs > 100) {
    return Fail("usage: LaunchCostBootOrder VARS.fd PAIRS OUT.fd (PAIRS from 1 to 100)");
  }
  std::vector<UINT8> Vars;
  std::string Error;
  VARIABLE_STORE Store;
  if (!ReadWholeFile(ArgumentValues[1], Vars, Error) || !(Error = ParseVariableStore(Vars, Store)).empty()) {
    return Fail(Error);
  }
  const VARIABLE_FOUND *Order = FindLive(Store, u"BootOrder");
  if (Order == nullptr || Order->Data.size() < 2) {
    return Fail("no BootOrder in " + std::string(ArgumentValues[1]));
  }
  const UINT16 Loader = static_cast<UINT16>(Order->Data[0] | (Order->Data[1] << 8));
  char LoaderName[16];
  std::snprintf(LoaderName, sizeof(LoaderName), "Boot%04X", Loader);
  const VARIABLE_FOUND *LoaderOption = FindLive(Store, std::u16string(LoaderName, LoaderName + 8));
  if (LoaderOption == nullptr) {
    return Fail("no " + std::string(LoaderName) + ", the first option of BootOrder");
  }

  const std::vector<UINT8> Direct = BuildLoadOption(LOAD_OPTION_ACTIVE, u"CorvaneDirect",
                                                    FvFilePath(DXE_VOLUME_NAME, PAYLOAD_FILE_GUID),
                                                    OptionalData(LoaderOption->Data));
  std::vector<UINT8> Result;
  BOOT_OPTION_REPORT Report;
  if (!(Error = AddBootOption(Vars, Store, Direct, Result, Report)).empty()) {
    return Fail(Error);
  }

  // BootOrder is the last variable AddBootOption wrote: it grows in place
  // into the erased space after it.
  VARIABLE_STORE Written;
  if (!(Error = ParseVariableStore(Result, Written)).empty()) {
    return Fail(Error);
  }
  const VARIABLE_FOUND *NewOrder = FindLive(Written, u"BootOrder");
  std::vector<UINT8> Turns;
  for (int Pair = 0; Pair < Pairs; Pair++) {
    for (const UINT16 Number : Pair % 2 == 0 ? std::vector<UINT16>{Loader, Report.OptionNumber}
                                             : std::vector<UINT16>{Report.OptionNumber, Loader}) {
      Turns.push_back(static_cast<UINT8>(Number));
      Turns.push_back(static_cast<UINT8>(Number >> 8));
    }
  }
  const UINTN Data = NewOrder->Offset + sizeof(AUTHENTICATED_VARIABLE_HEADER) + 2 * (NewOrder->Name.size() + 1);
  if (NewOrder != &Written.Variables.back() || Data + Turns.size() > Written.StoreEnd) {
    return Fail("BootOrder is not the store's last variable, or the store has no room for it");
  }
  const UINT32 DataSize = static_cast<UINT32>(Turns.size());
  std::memcpy(&Result[NewOrder->Offset + __builtin_offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize)], &DataSize,
              sizeof(DataSize));
  std::memcpy(&Result[Data], Turns.data(), Turns.size());
  if (!(Error = WriteAtomically(ArgumentValues[3], Result)).empty()) {
    return Fail(Error);
  }
  std::printf("Boot%04X \"CorvaneDirect\" beside Boot%04X; BootOrder takes turns for %d pairs\n",
              Report.OptionNumber, Loader, Pairs);
  return 0;
}
