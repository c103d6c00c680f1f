// The variable image: a boot option for a file of a firmware volume,
// written into the store with BootOrder naming it first.
#pragma once

#include <string>
#include <vector>

#include "Uefi/Types.h"

struct VARIABLE_FOUND {
  UINTN Offset = 0;  // of its header, from the start of the image
  UINT8 State = 0;
  bool Live = false;  // what the firmware reads: VariableIsLive, and not replaced by an added copy
  UINT32 Attributes = 0;
  EFI_GUID VendorGuid = {};
  std::u16string Name;
  std::vector<UINT8> Data;
};

struct VARIABLE_STORE {
  UINTN StoreOffset = 0;  // the variable store header
  UINTN StoreEnd = 0;
  UINTN FreeOffset = 0;   // where the next variable goes
  std::vector<VARIABLE_FOUND> Variables;
};

// Finds the store in Vars and every variable in it, each marked Live as the
// firmware reads it. Empty on success;
// otherwise what was found instead of an authenticated variable store.
std::string ParseVariableStore(const std::vector<UINT8> &Vars, VARIABLE_STORE &Store);

// A state the firmware reads as present: added, or in deleted transition
// (what a power cut in the middle of an update leaves), which counts only
// while no added copy of the same variable replaced it.
bool VariableIsLive(UINT8 State);

// "Boot####" with four upper-case hex digits, as the firmware names its
// boot options: the number, else -1.
int BootOptionNumber(const std::u16string &Name);
std::u16string BootOptionName(UINT16 Number);

struct BOOT_OPTION_REPORT {
  UINT16 OptionNumber = 0;
  std::vector<UINT16> BootOrder;
  UINTN StoreFree = 0;  // erased bytes left in the store
};

// Result: Vars with Boot#### holding LoadOption and BootOrder with ####
// first, both non-volatile, boot-service and runtime variables of the
// global GUID, appended after the last variable. #### is the number of a
// live option with the same file path (replaced), else the lowest number
// free. Replaced copies of Boot#### and BootOrder are marked deleted; the
// other options keep their places in BootOrder. Empty on success;
// otherwise why they cannot be written (no room, by how many bytes).
std::string AddBootOption(const std::vector<UINT8> &Vars, const VARIABLE_STORE &Store,
                          const std::vector<UINT8> &LoadOption, std::vector<UINT8> &Result,
                          BOOT_OPTION_REPORT &Report);
