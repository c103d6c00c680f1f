// Tokens 831 to 833, as the loader's plain Set8 calls reach them: through
// the kit's provider, which serves them from three DynamicEx settings of
// its own, or straight from the platform's PCD databases, which the PCD
// PEIM and the PCD driver carry as raw sections.
#include "BoardFindings.h"
#include "ByteFields.h"
#include "GuidText.h"
#include "PcdDatabase.h"
#include "PeImage.h"
#include "VolumeHeaders.h"

namespace {

constexpr UINT8 SECTION_RAW = 0x19;
constexpr UINT8 SECTION_PE32 = 0x10;
constexpr UINT8 FILETYPE_PEIM = 0x06;
constexpr UINT8 FILETYPE_DXE_CORE = 0x05;
constexpr UINT8 FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr UINT32 LOADER_TOKENS[] = {831, 832, 833};
// The project's test platform driver, which serves 831-833 itself in front
// of the firmware's PCD protocol (Tools/build-flash.sh --platform-drivers).
constexpr EFI_GUID TEST_PLATFORM_DRIVER = {0x6B2F8E14, 0x3D7A, 0x4C59, {0xA1, 0xE0, 0x58, 0xC4, 0xD9, 0x2B, 0x7F, 0x36}};

// gCorvaneLoaderPkgTokenSpaceGuid and the three settings the provider reads.
constexpr EFI_GUID SETTINGS_SPACE = {0x5E0A3C71, 0x9B2D, 0x4F86, {0xA4, 0xC3, 0x7D, 0x19, 0xE2, 0xB0, 0x5F, 0x48}};
struct SETTING {
  UINT32 Number;
  const char *Name;
};
constexpr SETTING SETTINGS[] = {{0x33F, "gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting831"},
                                {0x340, "gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting832"},
                                {0x341, "gCorvaneLoaderPkgTokenSpaceGuid.PcdLoaderSetting833"}};

struct DATABASES {
  bool Found[2] = {false, false};  // PEI, DXE
  PCD_DATABASE Database[2];
  std::string Where[2];
};

std::string FindDatabases(const FIRMWARE_IMAGE &Image, DATABASES &Found) {
  for (const FOUND_FILE &File : Image.Files) {
    for (const FOUND_SECTION &Section : File.Sections) {
      if (Section.Type != SECTION_RAW || Section.Data.size() < sizeof(EFI_GUID) ||
          !GuidEquals(GuidAt(Section.Data, 0), PCD_DATABASE_SIGNATURE)) {
        continue;
      }
      const int Phase = File.Type == FILETYPE_PEIM ? 0 : 1;
      if (Found.Found[Phase]) {
        continue;
      }
      const std::string Error =
          ReadPcdDatabase(Section.Data, Phase == 0 ? PCD_PHASE::Pei : PCD_PHASE::Dxe, Found.Database[Phase]);
      Found.Where[Phase] = FilePlace(Image, File);
      if (!Error.empty()) {
        return "the " + std::string(Phase == 0 ? "PEI" : "DXE") + " PCD database in " + Found.Where[Phase] + ": " + Error;
      }
      Found.Found[Phase] = true;
    }
  }
  return {};
}

// Whether the DXE core dispatches Volume: it holds the DXE core, or a
// volume-image file of such a volume holds it.
bool Dispatched(const FIRMWARE_IMAGE &Image, UINTN Volume) {
  for (int Number = static_cast<int>(Volume); Number >= 0;) {
    for (const FOUND_FILE &File : Image.Files) {
      if (File.Volume == static_cast<UINTN>(Number) && File.Type == FILETYPE_DXE_CORE) {
        return true;
      }
    }
    const FOUND_VOLUME &Here = Image.Volumes[Number];
    if (Here.HolderType != FILETYPE_FIRMWARE_VOLUME_IMAGE) {
      return false;
    }
    Number = Here.Parent;
  }
  return false;
}

std::string TokenName(const PCD_TOKEN &Token) {
  std::string Name = Token.Local.Name;
  if (Token.IsEx) {
    Name += (Name.empty() ? "" : ", ") + std::string("DynamicEx ") + Hex(Token.ExTokenNumber) + " of token space " +
            FormatGuid(Token.TokenSpace);
  }
  return Name.empty() ? "a dynamic PCD the database does not name" : Name;
}

std::string TokenText(const PCD_TOKEN &Token) {
  return std::to_string(Token.Number) + " is " + TokenName(Token) + ", " + PcdDatumName(Token.Local.Datum) + ", " +
         PcdStorageName(Token.Local.Storage) + ", " + PcdPhaseName(Token.Phase) + " database";
}

void JudgeSettings(BOARD_CHECK &Check, const DATABASES &Found, const std::vector<PCD_TOKEN> &Tokens,
                   const std::string &Provider) {
  std::string Missing;
  for (const SETTING &Setting : SETTINGS) {
    const PCD_TOKEN *Token = nullptr;
    for (const PCD_EX_TOKEN &Ex : Found.Database[1].ExTokens) {
      if (GuidEquals(Ex.TokenSpace, SETTINGS_SPACE) && Ex.ExTokenNumber == Setting.Number &&
          Ex.TokenNumber >= 1 && Ex.TokenNumber <= Tokens.size()) {
        Token = &Tokens[Ex.TokenNumber - 1];
      }
    }
    if (Token == nullptr) {
      Missing += (Missing.empty() ? "" : ", ") + std::string(Setting.Name) + " (" + Hex(Setting.Number) + ")";
    } else if (Token->Local.Datum != PCD_DATUM::Uint8) {
      Missing += (Missing.empty() ? "" : ", ") + std::string(Setting.Name) + " (a " + PcdDatumName(Token->Local.Datum) +
                 ", not UINT8)";
    }
  }
  if (!Missing.empty()) {
    Check.TokensGood = false;
    Add(Check, VERDICT::ERROR, "tokens",
        "the provider " + Provider + " is there, but the DXE database lacks its settings as UINT8 DynamicEx tokens: " +
            Missing + "; its Set8Ex fails");
    return;
  }
  Add(Check, VERDICT::OK, "tokens",
      "831-833 served by the provider " + Provider + ", from its settings PcdLoaderSetting831-833 (UINT8 DynamicEx "
      "0x33F-0x341 of token space " + FormatGuid(SETTINGS_SPACE) + ") in the DXE database of " + Found.Where[1]);
}

}  // namespace

void JudgeTokens(BOARD_CHECK &Check) {
  const FIRMWARE_IMAGE &Image = *Check.Image;
  const std::vector<const FOUND_FILE *> StandIn = FilesNamed(Image, TEST_PLATFORM_DRIVER);
  if (!StandIn.empty()) {
    Add(Check, VERDICT::NOTE, "tokens",
        "831-833 served by the project's test platform driver " + FilePlace(Image, *StandIn.front()) +
            ", a stand-in for a board's provider; the PCD databases are not judged");
    return;
  }
  DATABASES Found;
  std::string Error = FindDatabases(Image, Found);
  std::vector<PCD_TOKEN> Tokens;
  if (Error.empty() && Found.Found[0] && Found.Found[1]) {
    Error = NumberPcdTokens(Found.Database[0], Found.Database[1], Tokens);
  } else if (Error.empty() && (Found.Found[0] || Found.Found[1])) {
    // One database alone still numbers its tokens (a DXE-only platform).
    Error = NumberPcdTokens(Found.Found[0] ? Found.Database[0] : PCD_DATABASE(),
                            Found.Found[1] ? Found.Database[1] : PCD_DATABASE(), Tokens);
  }
  if (!Error.empty()) {
    Check.TokensGood = false;
    Add(Check, VERDICT::CANNOT_JUDGE, "tokens", Error);
    return;
  }
  std::string Provider;
  for (const FOUND_FILE *File : FilesNamed(Image, PROVIDER_FILE)) {
    const FOUND_SECTION *Pe32 = SectionOf(*File, SECTION_PE32);
    const std::string Wrong = Pe32 == nullptr ? "no PE32 section" : CheckEfiImage(Pe32->Data, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
    if (!Wrong.empty()) {
      Add(Check, VERDICT::ERROR, "tokens", "the provider " + FilePlace(Image, *File) + " is not a DXE driver the firmware "
          "runs: " + Wrong);
    } else if (!Dispatched(Image, File->Volume)) {
      Add(Check, VERDICT::WARNING, "tokens", "the provider " + FilePlace(Image, *File) + " lies in a volume the DXE core "
          "does not dispatch (no DXE core in it, nor in a volume holding it as a volume-image file)");
    } else if (Provider.empty()) {
      const std::string Digest = Sha256Text(Pe32->Data);
      const std::string *Known = KnownAs(Check, Digest);
      Provider = FilePlace(Image, *File) + ", SHA-256 " + Digest +
                 (Known != nullptr ? " (the released " + *Known + ")" : " (not a released one)");
    }
  }
  if (!Provider.empty()) {
    if (!Found.Found[1]) {
      Check.TokensGood = false;
      Add(Check, VERDICT::ERROR, "tokens", "the provider " + Provider + " is there, but the image has no DXE PCD "
          "database to hold its settings; its Set8Ex fails");
      return;
    }
    JudgeSettings(Check, Found, Tokens, Provider);
    return;
  }
  const std::string Count = Tokens.empty() ? std::string("no PCD database in the image")
                                           : "the PCD databases number " + std::to_string(Tokens.size()) + " tokens";
  for (const UINT32 Number : LOADER_TOKENS) {
    if (Number > Tokens.size()) {
      Check.TokensGood = false;
      Add(Check, VERDICT::ERROR, "tokens",
          "token " + std::to_string(Number) + " is missing (" + Count + ") and no provider " + FormatGuid(PROVIDER_FILE) +
              " is there: a DEBUG board stops at the PCD driver's ASSERT (Service.c) on the loader's Set8 and hangs, a "
              "RELEASE board reads past the token table");
      continue;
    }
    const PCD_TOKEN &Token = Tokens[Number - 1];
    const std::string Text = "token " + TokenText(Token);
    if (Token.Local.Datum != PCD_DATUM::Uint8) {
      Check.TokensGood = false;
      Add(Check, VERDICT::ERROR, "tokens",
          Text + ": not UINT8" + (Token.Local.Datum == PCD_DATUM::Boolean ? " (a BOOLEAN is 1 byte too, but not one)" : "") +
              ", so the loader's Set8 fails");
    } else if (Token.Local.Storage == PCD_STORAGE::Vpd) {
      Check.TokensGood = false;
      Add(Check, VERDICT::ERROR, "tokens", Text + ": VPD storage is read-only, so the loader's Set8 fails");
    } else {
      const std::string Hii = Token.Local.Storage == PCD_STORAGE::Hii
                                  ? "; each Set8 writes the variable " + Token.Local.VariableName + " of " +
                                        FormatGuid(Token.Local.VariableGuid) + " at offset " +
                                        std::to_string(Token.Local.VariableOffset)
                                  : "";
      Add(Check, VERDICT::WARNING, "tokens",
          Text + Hii + "; with no provider the loader overwrites whatever this PCD holds");
    }
  }
}
