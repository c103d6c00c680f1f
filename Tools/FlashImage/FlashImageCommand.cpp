// Every input is read and checked, and both images built in memory,
// before anything is written; each goes to a temporary file beside its
// output, and the two are renamed over the outputs only when both were
// written (the first put back when the second rename fails), so a failure
// leaves no partial output.
#include "FlashImageCommand.h"

#include <cstdio>
#include <sys/stat.h>

#include "CodeImage.h"
#include "CommandLine.h"
#include "FileIo.h"
#include "GuidText.h"
#include "LoadOption.h"
#include "PeImage.h"
#include "Ucs2Text.h"
#include "Uefi/LoadOption.h"
#include "VariableStore.h"
#include "VolumeImage.h"

namespace {

inline constexpr EFI_GUID LOADER_FILE_GUID = {
    0xB08B403D, 0x827F, 0x4500, {0x86, 0x1C, 0x17, 0xE2, 0x00, 0x54, 0x8B, 0x63}};
inline constexpr EFI_GUID PAYLOAD_FILE_GUID = {
    0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};
constexpr const char16_t LOADER_NAME[] = u"CorvaneLoader";
constexpr const char16_t PAYLOAD_OPTION_NAME[] = u"CorvanePayload";

constexpr const char FLASH_ROOM_HINT[] =
    " (the 4 MiB flash holds about 1.9 MB of compressed files beside the firmware's own: a small EFI "
    "application fits, an operating-system kernel such as Debian's, about 14 MB, does not)";

// What the firmware needs of the variable store to boot: on its first boot
// from a fresh store Debian's OVMF (4 MiB build) writes 12,924 bytes of its
// own variables (boot options, console paths, its network stack's
// attempts). Measured by boots with less room left: with 12,000 bytes free
// it never reaches its boot manager (it reclaims the store over and over,
// and loses the loader's option); with 12,800 it boots after 104 s under
// TCG, a variable short; from 13,600 it boots. The boot manager itself
// takes an option of any size the store holds (230,158 bytes booted).
constexpr UINTN FIRMWARE_VARIABLES_ROOM = 13000;

constexpr const char USAGE[] =
    "usage: FlashImage --code CODE.fd --vars VARS.fd --loader LOADER.efi --payload PAYLOAD.efi\n"
    "                  [--driver GUID=DRIVER.efi]... [--options TEXT] [--payload-option]\n"
    "                  --out-code FILE --out-vars FILE\n"
    "Adds to the DXE volume of the firmware's code image CODE.fd (its compressed main volume is\n"
    "unpacked and packed again, everything else stays as it was) the loader as application file\n"
    "B08B403D-827F-4500-861C-17E200548B63 (user-interface name CorvaneLoader), the payload as\n"
    "application file FBB3F083-5787-45AF-BADC-664854100F20, and each driver (an EFI boot-service\n"
    "driver) as a DXE driver file GUID. Writes into a copy of the variable image VARS.fd a boot\n"
    "option Boot#### \"CorvaneLoader\" for Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(loader)\n"
    "with TEXT as its optional data (null-terminated UCS-2; none without --options), and BootOrder\n"
    "with that option first. --payload-option also writes Boot#### \"CorvanePayload\", which starts\n"
    "the payload file itself from the same volume with the same optional data, second in BootOrder:\n"
    "the direct launch to compare a launch through the loader with (what the TPM measures).\n"
    "Both outputs are written only when every input is sound; on an error\n"
    "FlashImage prints one line and exits with 1 (bad input) or 2 (bad usage), writing nothing.\n";

struct COMMAND {
  std::string Code, Vars, Loader, Payload, OutCode, OutVars;
  std::vector<std::pair<std::string, std::string>> Drivers;  // GUID text, path
  bool HasOptions = false;
  std::string Options;
  bool PayloadOption = false;
};

// Empty on success, else the message for a usage error.
std::string ParseArguments(const std::vector<std::string> &Arguments, COMMAND &Command) {
  const std::pair<const char *, std::string *> Values[] = {
      {"--code", &Command.Code},       {"--vars", &Command.Vars},         {"--loader", &Command.Loader},
      {"--payload", &Command.Payload}, {"--out-code", &Command.OutCode}, {"--out-vars", &Command.OutVars},
      {"--options", &Command.Options}};
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Argument = Arguments[Index];
    if (Argument == "--payload-option") {
      Command.PayloadOption = true;
      continue;
    }
    std::string *Target = nullptr;
    for (const auto &[Name, Field] : Values) {
      if (Argument == Name) {
        Target = Field;
      }
    }
    if (Target == nullptr && Argument != "--driver") {
      return Argument.rfind("-", 0) == 0 ? "unknown option " + Argument : "unexpected argument '" + Argument + "'";
    }
    if (Index + 1 >= Arguments.size()) {
      return Argument + " needs a value";
    }
    const std::string &Value = Arguments[++Index];
    if (Target == nullptr) {
      const size_t Equals = Value.find('=');
      if (Equals == std::string::npos) {
        return "--driver takes GUID=DRIVER.efi, not '" + Value + "'";
      }
      Command.Drivers.emplace_back(Value.substr(0, Equals), Value.substr(Equals + 1));
      continue;
    }
    Command.HasOptions = Command.HasOptions || Target == &Command.Options;
    *Target = Value;
  }
  for (const auto &[Name, Field] : Values) {
    if (Field != &Command.Options && Field->empty()) {
      return std::string("no ") + Name + " given";
    }
  }
  // The second output renamed into place would replace the first.
  if (NameOneFile(Command.OutCode, Command.OutVars)) {
    return "--out-code and --out-vars name one file, " + Command.OutVars;
  }
  return {};
}

// UiName: the file's own (Path's base name) when empty.
std::string LoadImageFile(const std::string &Path, const EFI_GUID &Name, EFI_FV_FILETYPE Type,
                          const std::u16string &UiName, std::vector<VOLUME_FILE> &Files) {
  VOLUME_FILE File;
  File.Name = Name;
  File.Type = Type;
  File.UiName = UiName;
  std::string Error;
  if (!ReadWholeFile(Path, File.Image, Error)) {
    return Error;
  }
  if (File.UiName.empty()) {
    Error = UiNameOf(Path, File.UiName);
    if (!Error.empty()) {
      return Error;
    }
  }
  const bool Driver = Type == EFI_FV_FILETYPE_DRIVER;
  const std::string Wrong = CheckEfiImage(
      File.Image, Driver ? EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER : EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  if (!Wrong.empty()) {
    return Path + " is not an x86-64 EFI " + (Driver ? "boot-service driver: " : "application: ") + Wrong;
  }
  for (const VOLUME_FILE &Earlier : Files) {
    if (GuidEquals(Earlier.Name, Name)) {
      return "file GUID " + FormatGuid(Name) + " is given twice";
    }
  }
  Files.push_back(std::move(File));
  return {};
}

std::string LoadFiles(const COMMAND &Command, std::vector<VOLUME_FILE> &Files) {
  std::string Error = LoadImageFile(Command.Loader, LOADER_FILE_GUID, EFI_FV_FILETYPE_APPLICATION, LOADER_NAME, Files);
  if (Error.empty()) {
    Error = LoadImageFile(Command.Payload, PAYLOAD_FILE_GUID, EFI_FV_FILETYPE_APPLICATION, {}, Files);
  }
  for (size_t Index = 0; Error.empty() && Index < Command.Drivers.size(); Index++) {
    const auto &[GuidText, Path] = Command.Drivers[Index];
    EFI_GUID Name;
    if (!ParseGuid(GuidText, Name)) {
      return "driver file '" + GuidText + "' is not a GUID (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)";
    }
    Error = LoadImageFile(Path, Name, EFI_FV_FILETYPE_DRIVER, {}, Files);
  }
  return Error;
}

// Both outputs or neither.
std::string WriteBoth(const COMMAND &Command, const std::vector<UINT8> &Code, const std::vector<UINT8> &Vars) {
  std::string CodeTemporary, VarsTemporary;
  std::string Error = WriteTemporaryBeside(Command.OutCode, Code, CodeTemporary);
  if (!Error.empty()) {
    return Error;
  }
  Error = WriteTemporaryBeside(Command.OutVars, Vars, VarsTemporary);
  if (!Error.empty()) {
    std::remove(CodeTemporary.c_str());
    return Error;
  }
  return RenamePairOver(CodeTemporary, Command.OutCode, VarsTemporary, Command.OutVars);
}

std::string Thousands(UINTN Value) {
  std::string Text = std::to_string(Value);
  for (size_t Index = Text.size(); Index > 3; Index -= 3) {
    Text.insert(Index - 3, ",");
  }
  return Text;
}

// The firmware's flash device is its variable image followed by its code
// image, and its size a power of two: the firmware looks for its variable
// store at the device's start, 4 GiB less that size, while QEMU maps the
// code image at the top of the 4 GiB space and the variable image right
// below it. A code image and a variable image of two builds (Debian's
// 2 MiB code with the 4 MiB store stops at boot with a #GP; its 4 MiB code
// with the 2 MiB build's store never starts a boot option) do not add up
// to such a device. Empty when they do.
std::string CheckPair(const COMMAND &Command, UINTN CodeSize, UINTN VarsSize) {
  constexpr UINTN SMALLEST_DEVICE = 1 << 20;
  const UINTN Device = CodeSize + VarsSize;
  if (Device >= SMALLEST_DEVICE && (Device & (Device - 1)) == 0) {
    return {};
  }
  return Command.Code + " (" + Thousands(CodeSize) + " bytes) and " + Command.Vars + " (" + Thousands(VarsSize) +
         " bytes) are not one firmware's pair: together " + Thousands(Device) +
         " bytes, which is no flash device's size (a power of two: OVMF's are 2 or 4 MiB), so the firmware would not find its variable store where "
         "QEMU puts it (Debian's OVMF_CODE_4M.fd goes with OVMF_VARS_4M.fd, OVMF_CODE.fd with OVMF_VARS.fd)";
}

}  // namespace

int RunFlashImage(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors) {
  COMMAND Command;
  const auto Parse = [&Command](const std::vector<std::string> &Words) { return ParseArguments(Words, Command); };
  if (const std::optional<int> Ended = StartCommand("FlashImage", USAGE, Arguments, Parse, Output, Errors)) {
    return *Ended;
  }
  const auto Fail = [&Errors](const std::string &Message) {
    Errors << "FlashImage: " << Message << "; nothing written\n";
    return EXIT_BAD_INPUT;
  };

  // Refused before the work of building the images, as WriteBoth would.
  for (const std::string *Out : {&Command.OutCode, &Command.OutVars}) {
    struct stat Status;
    if (stat(Out->c_str(), &Status) == 0 && S_ISDIR(Status.st_mode)) {
      return Fail("cannot write " + *Out + ": a directory");
    }
  }
  std::u16string OptionsText;
  if (!Utf8ToUcs2(Command.Options, OptionsText)) {
    return Fail("--options is not UTF-8 text of the basic multilingual plane (UCS-2 holds no other)");
  }
  std::vector<VOLUME_FILE> Files;
  std::string Error = LoadFiles(Command, Files);
  if (!Error.empty()) {
    return Fail(Error);
  }
  std::vector<UINT8> Code, Vars;
  if (!ReadWholeFile(Command.Code, Code, Error) || !ReadWholeFile(Command.Vars, Vars, Error)) {
    return Fail(Error);
  }
  CODE_IMAGE Image;
  Error = ParseCodeImage(Code, Image);
  if (!Error.empty()) {
    return Fail(Command.Code + " is not a firmware code image this tool can edit: " + Error);
  }
  VARIABLE_STORE Store;
  Error = ParseVariableStore(Vars, Store);
  if (!Error.empty()) {
    return Fail(Command.Vars + " is not a variable image this tool can edit: " + Error);
  }
  Error = CheckPair(Command, Code.size(), Vars.size());
  if (!Error.empty()) {
    return Fail(Error);
  }

  const std::vector<UINT8> OptionalData = Command.HasOptions ? Ucs2Bytes(OptionsText) : std::vector<UINT8>();
  // The payload's own option goes in first, so that the loader's, added
  // next, comes before it in BootOrder.
  BOOT_OPTION_REPORT PayloadReport;
  if (Command.PayloadOption) {
    const std::vector<UINT8> PayloadOption = BuildLoadOption(
        LOAD_OPTION_ACTIVE, PAYLOAD_OPTION_NAME, FvFilePath(DXE_VOLUME_NAME, PAYLOAD_FILE_GUID), OptionalData);
    std::vector<UINT8> WithPayload;
    Error = AddBootOption(Vars, Store, PayloadOption, WithPayload, PayloadReport);
    if (Error.empty()) {
      Vars = std::move(WithPayload);
      Error = ParseVariableStore(Vars, Store);
    }
    if (!Error.empty()) {
      return Fail(Command.Vars + ": " + Error);
    }
  }
  const std::vector<UINT8> FilePath = FvFilePath(DXE_VOLUME_NAME, LOADER_FILE_GUID);
  const std::vector<UINT8> LoadOption = BuildLoadOption(LOAD_OPTION_ACTIVE, LOADER_NAME, FilePath, OptionalData);
  std::vector<UINT8> NewVars;
  BOOT_OPTION_REPORT OptionReport;
  Error = AddBootOption(Vars, Store, LoadOption, NewVars, OptionReport);
  if (!Error.empty()) {
    return Fail(Command.Vars + ": " + Error);
  }
  if (OptionReport.StoreFree < FIRMWARE_VARIABLES_ROOM) {
    return Fail(Command.Vars + ": the boot option (" + Thousands(OptionalData.size()) +
                " bytes of optional data) and BootOrder would leave " + Thousands(OptionReport.StoreFree) +
                " bytes of the variable store free, and the firmware needs " + Thousands(FIRMWARE_VARIABLES_ROOM) +
                " to write its own variables as it boots (with less it hangs before its boot manager starts): "
                "shorten --options, or start from a store with more room");
  }
  std::vector<UINT8> NewCode;
  CODE_IMAGE_REPORT CodeReport;
  Error = AddFilesToCodeImage(Code, Image, Files, NewCode, CodeReport);
  if (!Error.empty()) {
    return Fail(Error + (CodeReport.TooLarge ? FLASH_ROOM_HINT : ""));
  }
  Error = WriteBoth(Command, NewCode, NewVars);
  if (!Error.empty()) {
    return Fail(Error);
  }

  Output << "FlashImage: " << Command.OutCode << ": DXE volume " << FormatGuid(DXE_VOLUME_NAME) << " + "
         << Files.size() << " files, " << Thousands(CodeReport.DxeVolumeFree) << " bytes free; LZMA data "
         << Thousands(CodeReport.CompressedBefore) << " -> " << Thousands(CodeReport.CompressedAfter)
         << " bytes; main volume " << Thousands(CodeReport.MainVolumeFree) << " bytes free\n";
  std::string Order;
  for (const UINT16 Entry : OptionReport.BootOrder) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), "%s%04X", Order.empty() ? "" : ",", Entry);
    Order += Text;
  }
  char Number[8];
  std::snprintf(Number, sizeof(Number), "%04X", OptionReport.OptionNumber);
  Output << "FlashImage: " << Command.OutVars << ": Boot" << Number << " \"CorvaneLoader\" Fv("
         << FormatGuid(DXE_VOLUME_NAME) << ")/FvFile(" << FormatGuid(LOADER_FILE_GUID) << "), "
         << OptionalData.size() << " bytes of optional data; BootOrder " << Order << "; "
         << Thousands(OptionReport.StoreFree) << " bytes of the store free\n";
  if (Command.PayloadOption) {
    std::snprintf(Number, sizeof(Number), "%04X", PayloadReport.OptionNumber);
    Output << "FlashImage: " << Command.OutVars << ": Boot" << Number << " \"CorvanePayload\" Fv("
           << FormatGuid(DXE_VOLUME_NAME) << ")/FvFile(" << FormatGuid(PAYLOAD_FILE_GUID)
           << "), the payload started directly, second in BootOrder\n";
  }
  return 0;
}
