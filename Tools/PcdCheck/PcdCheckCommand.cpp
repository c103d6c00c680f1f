// Reads the build's two databases, numbers their tokens as the plain PCD
// calls do, names them, looks for the token provider in the build's
// volumes, and judges 831 to 833 (or, with the provider, the board's three
// settings it serves them from).
#include "PcdCheckCommand.h"

#include <cstdio>
#include <set>

#include "BuildOutput.h"
#include "CommandLine.h"
#include "FileIo.h"
#include "GuidText.h"
#include "PcdDatabase.h"
#include "VolumeHeaders.h"

namespace {

constexpr const char *TOOL = "check-pcd-tokens.sh";
constexpr const char *USAGE = "usage: check-pcd-tokens.sh [--all] BUILD_DIR (see Tools/check-pcd-tokens.sh --help)\n";

// The kit's token provider (Platform/PcdTokens) and the board settings it
// serves 831 to 833 from, as the kit's DEC declares them.
constexpr const char *PROVIDER = "CorvanePcdTokens";
constexpr EFI_GUID PROVIDER_FILE = {0x2C7D9E41, 0x6A3B, 0x4F15, {0x9E, 0x82, 0xB0, 0x4D, 0x1C, 0x6A, 0x7F, 0x53}};
constexpr EFI_GUID SETTINGS_SPACE = {0x5E0A3C71, 0x9B2D, 0x4F86, {0xA4, 0xC3, 0x7D, 0x19, 0xE2, 0xB0, 0x5F, 0x48}};
constexpr const char *SETTINGS_SPACE_NAME = "gCorvaneLoaderPkgTokenSpaceGuid";
struct SETTING {
  UINT32 Token;  // the plain number the loader uses
  UINT32 ExTokenNumber;
  const char *Pcd;
};
constexpr SETTING SETTINGS[] = {
    {831, 0x33F, "PcdLoaderSetting831"},
    {832, 0x340, "PcdLoaderSetting832"},
    {833, 0x341, "PcdLoaderSetting833"},
};

struct CHECK {
  std::string Directory;
  std::vector<PCD_TOKEN> Tokens;
  UINT32 PeiCount = 0;
  BUILD_NAMES Names;
};

std::string HexLower(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%#llx", static_cast<unsigned long long>(Value));
  return Text;
}

// The kit's name for a setting: the token space the build report gives it
// when the report lists it, otherwise the kit's own.
std::string SettingName(const CHECK &Check, const SETTING &Setting) {
  const auto Space = Check.Names.Spaces.find(Setting.Pcd);
  const auto Ex = Check.Names.IsEx.find(Setting.Pcd);
  const bool Reported = Space != Check.Names.Spaces.end() && Ex != Check.Names.IsEx.end() && Ex->second;
  return (Reported ? Space->second : SETTINGS_SPACE_NAME) + std::string(".") + Setting.Pcd;
}

const SETTING *KitSetting(const PCD_TOKEN &Token) {
  for (const SETTING &Setting : SETTINGS) {
    if (Token.IsEx && GuidEquals(Token.TokenSpace, SETTINGS_SPACE) && Token.ExTokenNumber == Setting.ExTokenNumber) {
      return &Setting;
    }
  }
  return nullptr;
}

std::string ExText(const PCD_TOKEN &Token) {
  return "DynamicEx " + HexLower(Token.ExTokenNumber) + " of token space " + FormatGuid(Token.TokenSpace);
}

std::string NameOf(const CHECK &Check, const PCD_TOKEN &Token) {
  if (Token.IsEx) {
    std::string Name = Token.Local.Name;
    std::set<std::string> Named;
    for (const BUILD_NAMES::EX_NAME &Ex : Check.Names.ExNames) {
      if (Ex.Number == Token.ExTokenNumber) {
        Named.insert(Ex.Space + "." + Ex.Pcd);
      }
    }
    if (Name.empty() && Named.size() == 1) {
      Name = *Named.begin();
    }
    if (const SETTING *Setting = KitSetting(Token); Name.empty() && Setting != nullptr) {
      Name = SettingName(Check, *Setting);
    }
    return (Name.empty() ? "" : Name + ", ") + ExText(Token);
  }
  if (!Token.Local.Name.empty()) {
    return Token.Local.Name;
  }
  const auto Plain = Check.Names.Plain.find(Token.Number);
  if (Plain == Check.Names.Plain.end()) {
    return "a dynamic PCD no module names by this number";
  }
  const auto Space = Check.Names.Spaces.find(Plain->second);
  return Space == Check.Names.Spaces.end() ? Plain->second : Space->second + "." + Plain->second;
}

std::string Describe(const PCD_LOCAL_TOKEN &Local, PCD_PHASE Phase) {
  std::string Text = PcdDatumName(Local.Datum) + std::string(", ");
  if (Local.Datum == PCD_DATUM::Pointer) {
    Text += "at most " + std::to_string(Local.Size) + " byte" + (Local.Size == 1 ? "" : "s");
  } else {
    Text += std::to_string(Local.Size) + " byte" + (Local.Size == 1 ? "" : "s");
  }
  Text += std::string(", ") + PcdStorageName(Local.Storage);
  if (Local.Storage == PCD_STORAGE::Hii) {
    Text += " \"" + Local.VariableName + "\" of " + FormatGuid(Local.VariableGuid) + " at offset " +
            HexLower(Local.VariableOffset);
  } else if (Local.Storage == PCD_STORAGE::Vpd) {
    Text += " offset " + HexLower(Local.VpdOffset);
  }
  return Text + ", " + PcdPhaseName(Phase) + " database";
}

std::string LineOf(const CHECK &Check, const PCD_TOKEN &Token) {
  return std::to_string(Token.Number) + ": " + NameOf(Check, Token) + "; " + Describe(Token.Local, Token.Phase);
}

// Whether Call (Set8, Set8Ex) can write Token; Verdict says why not, or
// notes what it writes.
bool Writable(const PCD_LOCAL_TOKEN &Local, const char *Call, std::string &Verdict) {
  if (Local.Datum != PCD_DATUM::Uint8) {
    Verdict = std::string("; error: ") + PcdDatumName(Local.Datum) + ", not UINT8: " + Call + " fails on it";
    return false;
  }
  if (Local.Storage == PCD_STORAGE::Vpd) {
    Verdict = std::string("; error: VPD is read-only: ") + Call + " fails on it";
    return false;
  }
  Verdict = Local.Storage == PCD_STORAGE::Hii
                ? std::string("; note: each ") + Call + " writes the variable \"" + Local.VariableName + "\""
                : "";
  return true;
}

// The first volume of the build that holds the provider as a DXE driver,
// or empty; Notes gets the volumes that could not be read.
std::string FindProvider(const BUILD_FILES &Files, std::vector<std::string> &Notes) {
  for (const std::string &Path : Files.Volumes) {
    std::vector<UINT8> Bytes;
    VOLUME_AT Volume;
    std::vector<FILE_AT> Entries;
    UINTN FreeStart = 0;
    std::string Error;
    if (ReadWholeFile(Path, Bytes, Error) &&
        (Error = ReadVolume(Bytes, 0, Bytes.size(), "the volume", Volume)).empty()) {
      Error = ReadFiles(Bytes, Volume, "the volume", Entries, FreeStart);
    }
    if (!Error.empty()) {
      Notes.push_back(Path + " was not searched: " + Error);
      continue;
    }
    for (const FILE_AT &Entry : Entries) {
      if (FileIsLive(Entry.Header.State, Volume.ErasePolarity) && GuidEquals(Entry.Header.Name, PROVIDER_FILE) &&
          Entry.Header.Type == EFI_FV_FILETYPE_DRIVER) {
        return Path;
      }
    }
  }
  return "";
}

std::string ReadDatabase(const std::string &Path, PCD_PHASE Phase, PCD_DATABASE &Database) {
  std::vector<UINT8> Bytes;
  std::string Error;
  if (!ReadWholeFile(Path, Bytes, Error)) {
    return Error;
  }
  Error = ReadPcdDatabase(Bytes, Phase, Database);
  return Error.empty() ? "" : Path + " is not a PCD database: " + Error;
}

}  // namespace

int RunPcdCheck(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors) {
  bool All = false;
  CHECK Check;
  const auto Parse = [&](const std::vector<std::string> &Given) -> std::string {
    for (const std::string &Argument : Given) {
      if (Argument == "--all") {
        All = true;
      } else if (!Argument.empty() && Argument[0] == '-') {
        return "unknown option '" + Argument + "'";
      } else if (!Check.Directory.empty()) {
        return "one BUILD_DIR, not '" + Check.Directory + "' and '" + Argument + "'";
      } else {
        Check.Directory = Argument;
      }
    }
    return Check.Directory.empty() ? "no BUILD_DIR given" : "";
  };
  if (const std::optional<int> Status = StartCommand(TOOL, USAGE, Arguments, Parse, Output, Errors)) {
    return *Status;
  }
  const auto Fail = [&](const std::string &Text) {
    Errors << TOOL << ": " << Text << "\n";
    return EXIT_BAD_INPUT;
  };

  BUILD_FILES Files;
  if (const std::string Error = FindBuildFiles(Check.Directory, Files); !Error.empty()) {
    return Fail(Error);
  }
  if (Files.PeiDatabase.empty() || Files.DxeDatabase.empty()) {
    return Fail(Check.Directory + " holds no PEI and DXE PCD database (PEIPcdDataBase.raw and DXEPcdDataBase.raw): "
                                  "not an EDK II build with dynamic PCDs");
  }
  PCD_DATABASE Pei, Dxe;
  std::string Error = ReadDatabase(Files.PeiDatabase, PCD_PHASE::Pei, Pei);
  if (Error.empty()) {
    Error = ReadDatabase(Files.DxeDatabase, PCD_PHASE::Dxe, Dxe);
  }
  if (Error.empty() && !(Error = NumberPcdTokens(Pei, Dxe, Check.Tokens)).empty()) {
    Error = Files.DxeDatabase + " does not go with " + Files.PeiDatabase + ": " + Error;
  }
  if (!Error.empty()) {
    return Fail(Error);
  }
  Check.PeiCount = static_cast<UINT32>(Pei.Tokens.size());
  Check.Names = ReadBuildNames(Files);
  std::vector<std::string> Notes;
  const std::string Provider = FindProvider(Files, Notes);

  const size_t Total = Check.Tokens.size();
  Output << TOOL << ": the PCD database of " << Check.Directory << " numbers " << Total << " tokens: 1 to "
         << Check.PeiCount << " in PEI, " << Check.PeiCount + 1 << " to " << Total << " in DXE\n";
  if (All) {
    for (const PCD_TOKEN &Token : Check.Tokens) {
      Output << "  " << LineOf(Check, Token) << "\n";
    }
  }

  bool Good = true;
  bool AnySetting = false;
  for (const SETTING &Setting : SETTINGS) {
    const PCD_TOKEN *Served = nullptr;
    for (const PCD_TOKEN &Token : Check.Tokens) {
      if (KitSetting(Token) == &Setting) {
        Served = &Token;
      }
    }
    AnySetting = AnySetting || Served != nullptr;
    std::string Verdict;
    if (!Provider.empty() && Served == nullptr) {
      Output << Setting.Token << ": the token provider " << PROVIDER << " (" << Provider << ") serves it from "
             << SettingName(Check, Setting) << " (DynamicEx " << HexLower(Setting.ExTokenNumber) << " of token space "
             << FormatGuid(SETTINGS_SPACE) << "), which the database lacks; error: its Set8Ex fails\n";
      Good = false;
    } else if (!Provider.empty()) {
      const bool Ok = Writable(Served->Local, "Set8Ex", Verdict);
      Output << Setting.Token << ": served by the token provider " << PROVIDER << " (" << Provider << ") from token "
             << LineOf(Check, *Served) << Verdict << "\n";
      Good = Good && Ok;
    } else if (Setting.Token > Total) {
      Output << Setting.Token << ": missing (the database numbers its tokens 1 to " << Total << ")\n";
      Good = false;
    } else {
      const PCD_TOKEN &Token = Check.Tokens[Setting.Token - 1];
      const bool Ok = Writable(Token.Local, "Set8", Verdict);
      Output << LineOf(Check, Token) << Verdict << "\n";
      Good = Good && Ok;
    }
  }

  if (Provider.empty() && Good) {
    Output << "note: without the token provider " << PROVIDER << ", the loader's Set8 calls overwrite whatever "
           << "tokens 831 to 833 hold for the platform\n";
  }
  if (Provider.empty() && !Good && AnySetting) {
    Output << "note: the database holds the board settings of the token provider " << PROVIDER << " ("
           << FormatGuid(PROVIDER_FILE) << "), and no firmware volume (*.Fv) in " << Check.Directory << " holds it\n";
    for (const std::string &Note : Notes) {
      Output << "note: " << Note << "\n";
    }
  }
  return Good ? 0 : EXIT_BAD_INPUT;
}
