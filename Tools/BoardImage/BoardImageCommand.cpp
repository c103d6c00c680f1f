// Reads the image and the store, runs the findings in the order a boot
// meets them (the loader and its payload, the tokens it sets, the option
// that starts it, the store the firmware writes, PCR 4), and gives the
// exit status from their verdicts.
#include "BoardImageCommand.h"

#include <cctype>
#include <sstream>

#include "BoardFindings.h"
#include "CommandLine.h"
#include "FileIo.h"
#include "GuidText.h"
#include "VariableStoreFormat.h"
#include "VolumeHeaders.h"

namespace {

constexpr int EXIT_FINDINGS = 1;
constexpr int EXIT_CANNOT_JUDGE = 2;

constexpr char USAGE[] =
    "usage: check-board-image IMAGE [--vars VARS] [--json] [--known FILE] [--strict] [--store-needed BYTES] [--list]\n"
    "Judges a board's finished flash image (a unified image, or a code image with --vars) before it is\n"
    "flashed: every copy of the loader, the payload beside it, PCD tokens 831-833, the boot options that\n"
    "start it, the variable store's room, and PCR 4 predicted. One line per finding, each with its\n"
    "verdict (ok, note, warning, error, cannot-judge); --json gives the same as one JSON document.\n"
    "  --vars VARS           the variable store's image, when IMAGE holds none\n"
    "  --known FILE          released images' SHA-256, as sha256sum writes them (the package's Binaries.sha256)\n"
    "  --strict              warnings stop the check too\n"
    "  --list                also list every volume and file read, before the findings\n"
    "  --store-needed BYTES  the room the firmware's first boot writes into the store (default: the largest\n"
    "                        measured)\n"
    "Exit status: 0 good (warnings allowed), 1 a finding that stops a boot, 2 a bad argument or an image it\n"
    "cannot judge (not a firmware image, unreadable, a section it cannot decode). The 2 for bad input\n"
    "differs on purpose from the other tools' 1: here 1 means the image was read and will not boot.\n";

struct COMMAND {
  std::string Image, Vars, Known;
  bool Json = false, Strict = false, List = false;
  UINTN StoreNeeded = 0;
};

std::string ParseArguments(const std::vector<std::string> &Arguments, COMMAND &Command) {
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Argument = Arguments[Index];
    if (Argument == "--json" || Argument == "--strict" || Argument == "--list") {
      (Argument == "--json" ? Command.Json : Argument == "--list" ? Command.List : Command.Strict) = true;
      continue;
    }
    if (Argument == "--vars" || Argument == "--known" || Argument == "--store-needed") {
      if (Index + 1 >= Arguments.size() || Arguments[Index + 1].empty()) {
        return Argument + " needs a value";
      }
      const std::string &Value = Arguments[++Index];
      if (Argument == "--store-needed") {
        if (Value.size() > 9 || Value.find_first_not_of("0123456789") != std::string::npos || std::stoul(Value) == 0) {
          return "--store-needed takes a number of bytes from 1 to 999999999, not '" + Value + "'";
        }
        Command.StoreNeeded = std::stoul(Value);
      } else {
        (Argument == "--vars" ? Command.Vars : Command.Known) = Value;
      }
      continue;
    }
    if (Argument.rfind("-", 0) == 0 || !Command.Image.empty()) {
      return Argument.rfind("-", 0) == 0 ? "unknown option " + Argument : "one IMAGE, not '" + Command.Image +
                                                                            "' and '" + Argument + "'";
    }
    Command.Image = Argument;
  }
  return Command.Image.empty() ? "no IMAGE given" : "";
}

// sha256sum's lines: 64 hex digits, two spaces (or a space and *), a name.
std::string ReadKnown(const std::string &Path, BOARD_CHECK &Check) {
  std::vector<UINT8> Bytes;
  std::string Error;
  if (!ReadWholeFile(Path, Bytes, Error)) {
    return "the list of released images " + Error;
  }
  std::istringstream Lines(std::string(Bytes.begin(), Bytes.end()));
  std::string Line;
  for (UINTN Number = 1; std::getline(Lines, Line); Number++) {
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    bool Hex = Line.size() > 66 && (Line[64] == ' ') && (Line[65] == ' ' || Line[65] == '*');
    for (UINTN Index = 0; Hex && Index < 64; Index++) {
      Hex = std::isxdigit(static_cast<unsigned char>(Line[Index])) != 0;
    }
    if (!Hex) {
      return Path + " line " + std::to_string(Number) + " is not a sha256sum line (64 hex digits, two spaces, a name)";
    }
    std::string Digest = Line.substr(0, 64);
    for (char &Character : Digest) {
      Character = static_cast<char>(std::tolower(static_cast<unsigned char>(Character)));
    }
    Check.Known.emplace_back(Digest, Line.substr(66));
  }
  Check.KnownSource = Path;
  return {};
}

// The store: in VarsImage when given, else in the image; the first volume
// of the variable store's file system.
std::string FindStore(const FIRMWARE_IMAGE &Image, const std::string &VarsPath, BOARD_CHECK &Check) {
  FIRMWARE_IMAGE VarsImage;
  const FIRMWARE_IMAGE *Source = &Image;
  std::string Named = "the image";
  if (!VarsPath.empty()) {
    std::vector<UINT8> Vars;
    std::string Error;
    if (!ReadWholeFile(VarsPath, Vars, Error)) {
      return "the variable image " + Error;
    }
    Error = ReadFirmwareImage(Vars, VarsImage);
    if (!Error.empty()) {
      return "the variable image " + VarsPath + " is not a firmware image: " + Error;
    }
    Source = &VarsImage;
    Named = VarsPath;
  }
  for (const FOUND_VOLUME &Volume : Source->Volumes) {
    if (GuidEquals(Volume.FileSystem, EFI_SYSTEM_NV_DATA_FV_GUID)) {
      Check.StoreWhere = "the variable store of " + Named + " (its volume at offset " + Hex(Volume.Offset) + ")";
      const std::string Error = ParseVariableStore(Volume.Bytes, Check.Store);
      if (!Error.empty()) {
        return Check.StoreWhere + " cannot be read: " + Error;
      }
      Check.StoreBytes = Volume.Bytes;
      Check.HasStore = true;
      return {};
    }
  }
  return {};
}

void Judge(const COMMAND &Command, BOARD_CHECK &Check) {
  const FIRMWARE_IMAGE &Image = *Check.Image;
  for (const std::string &Unreadable : Image.Unreadable) {
    Add(Check, VERDICT::CANNOT_JUDGE, "image", Unreadable);
  }
  JudgeLoaderCopies(Check);
  if (Check.Copies.empty()) {
    if (Image.Unreadable.empty()) {
      Add(Check, VERDICT::ERROR, "loader", "no loader file " + FormatGuid(LOADER_FILE) + " in any volume");
    } else {
      Add(Check, VERDICT::CANNOT_JUDGE, "loader",
          "no loader file " + FormatGuid(LOADER_FILE) + " in what could be read (see the lines above)");
    }
  }
  // With no loader nothing sets the tokens.
  if (!Check.Copies.empty()) {
    JudgeTokens(Check);
  }
  if (Check.HasStore) {
    JudgeBootOptions(Check);
    JudgeStore(Check);
  } else {
    Add(Check, VERDICT::CANNOT_JUDGE, "store",
        "no variable store (volume of file system " + FormatGuid(EFI_SYSTEM_NV_DATA_FV_GUID) + ") in " +
            (Command.Vars.empty() ? "the image, and no --vars given" : Command.Vars) +
            ": the boot options and the store's room are not judged");
  }
  // A copy that cannot run stops the boot when an option starts it, or,
  // with no option naming any copy, whichever copy the board starts; the
  // errors of a copy no option starts, while another is started, are
  // warnings.
  bool AnyNamed = false;
  for (const LOADER_COPY &Copy : Check.Copies) {
    AnyNamed = AnyNamed || Copy.Named;
  }
  for (FINDING &Finding : Check.Findings) {
    if (Finding.Copy >= 0 && Finding.Verdict == VERDICT::ERROR && AnyNamed && !Check.Copies[Finding.Copy].Named) {
      Finding.Verdict = VERDICT::WARNING;
      Finding.Text += " (no boot option starts this copy)";
    }
  }
  PredictPcr4(Check);
}

int ExitStatus(const COMMAND &Command, const BOARD_CHECK &Check) {
  bool AnyNamed = false;
  for (const LOADER_COPY &Copy : Check.Copies) {
    AnyNamed = AnyNamed || Copy.Named;
  }
  int Status = 0;
  for (const FINDING &Finding : Check.Findings) {
    if (Finding.Verdict == VERDICT::CANNOT_JUDGE) {
      return EXIT_CANNOT_JUDGE;
    }
    if (Finding.Verdict == VERDICT::ERROR || (Command.Strict && Finding.Verdict == VERDICT::WARNING)) {
      Status = EXIT_FINDINGS;
    }
  }
  for (const LOADER_COPY &Copy : Check.Copies) {
    if (!Copy.CanRun && (Copy.Named || !AnyNamed)) {
      Status = EXIT_FINDINGS;
    }
  }
  return Status;
}

const char *VerdictName(VERDICT Verdict) {
  switch (Verdict) {
  case VERDICT::OK: return "ok";
  case VERDICT::NOTE: return "note";
  case VERDICT::WARNING: return "warning";
  case VERDICT::ERROR: return "error";
  case VERDICT::CANNOT_JUDGE: return "cannot-judge";
  }
  return "";
}

std::string JsonText(const std::string &Text) {
  std::string Quoted = "\"";
  for (const char Character : Text) {
    const unsigned char Byte = static_cast<unsigned char>(Character);
    if (Character == '"' || Character == '\\') {
      Quoted += '\\';
      Quoted += Character;
    } else if (Byte < 0x20 || Byte >= 0x7F) {
      static const char DIGITS[] = "0123456789abcdef";
      Quoted += "\\u00";
      Quoted += DIGITS[Byte >> 4];
      Quoted += DIGITS[Byte & 0xF];
    } else {
      Quoted += Character;
    }
  }
  return Quoted + "\"";
}

std::string Summary(int Status, const BOARD_CHECK &Check) {
  UINTN Errors = 0, Warnings = 0;
  for (const FINDING &Finding : Check.Findings) {
    Errors += Finding.Verdict == VERDICT::ERROR;
    Warnings += Finding.Verdict == VERDICT::WARNING;
  }
  const std::string Counts = std::to_string(Errors) + " error" + (Errors == 1 ? "" : "s") + ", " +
                             std::to_string(Warnings) + " warning" + (Warnings == 1 ? "" : "s");
  switch (Status) {
  case 0: return "the loader can run from this image (" + Counts + ")";
  case EXIT_FINDINGS: return "this image will not run the loader as it is (" + Counts + ")";
  default: return "cannot judge this image: part of it could not be read (" + Counts + ")";
  }
}

void Print(const COMMAND &Command, int Status, const BOARD_CHECK &Check, std::ostream &Output) {
  const FIRMWARE_IMAGE &Image = *Check.Image;
  std::string Read = std::to_string(Image.Volumes.size()) + " volumes and " + std::to_string(Image.Files.size()) +
                     " files read";
  if (Image.Descriptor) {
    Read += ", in the BIOS region " + Hex(Image.BiosBase) + " to " + Hex(Image.BiosEnd - 1) + " behind a flash descriptor";
  }
  if (Command.Json) {
    Output << "{\n  \"image\": " << JsonText(Command.Image) << ",\n  \"read\": " << JsonText(Read)
           << ",\n  \"exit\": " << Status << ",\n  \"verdict\": " << JsonText(Summary(Status, Check))
           << ",\n  \"findings\": [";
    for (size_t Index = 0; Index < Check.Findings.size(); Index++) {
      const FINDING &Finding = Check.Findings[Index];
      Output << (Index == 0 ? "\n" : ",\n") << "    {\"verdict\": \"" << VerdictName(Finding.Verdict)
             << "\", \"subject\": " << JsonText(Finding.Subject) << ", \"text\": " << JsonText(Finding.Text) << "}";
    }
    Output << "\n  ]\n}\n";
    return;
  }
  Output << "check-board-image: " << Command.Image << ": " << Read << "\n";
  for (UINTN Index = 0; Command.List && Index < Image.Volumes.size(); Index++) {
    const FOUND_VOLUME &Volume = Image.Volumes[Index];
    Output << "list " << VolumeText(Volume) << ": " << Volume.Length << " bytes, file system "
           << FormatGuid(Volume.FileSystem) << ", " << Volume.Where << "\n";
    for (const FOUND_FILE &File : Image.Files) {
      if (File.Volume == Index) {
        Output << "list   file " << FormatGuid(File.Name) << ", type " << Hex(File.Type) << ", at " << Hex(File.Offset)
               << "\n";
      }
    }
  }
  for (const FINDING &Finding : Check.Findings) {
    Output << VerdictName(Finding.Verdict) << " " << Finding.Subject << ": " << Finding.Text << "\n";
  }
  Output << "verdict: " << Summary(Status, Check) << "\n";
}

// After the image is read (Error empty, else why not): the store, the
// findings and the exit status.
int JudgeAndPrint(const COMMAND &Command, std::string Error, BOARD_CHECK &Check, std::ostream &Output,
                  std::ostream &Errors) {
  if (Error.empty()) {
    Error = FindStore(*Check.Image, Command.Vars, Check);
  }
  if (!Error.empty()) {
    Errors << "check-board-image: " << Error << "\n";
    return EXIT_CANNOT_JUDGE;
  }
  Judge(Command, Check);
  const int Status = ExitStatus(Command, Check);
  Print(Command, Status, Check, Output);
  return Status;
}

}  // namespace

int CheckBoardImageBytes(const std::vector<UINT8> &Bytes, std::ostream &Output, std::ostream &Errors) {
  COMMAND Command;
  Command.Image = "the image";
  BOARD_CHECK Check;
  FIRMWARE_IMAGE Image;
  Check.Image = &Image;
  return JudgeAndPrint(Command, ReadFirmwareImage(Bytes, Image), Check, Output, Errors);
}

int RunCheckBoardImage(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors) {
  COMMAND Command;
  const auto Parse = [&Command](const std::vector<std::string> &Words) { return ParseArguments(Words, Command); };
  if (const std::optional<int> Ended = StartCommand("check-board-image", USAGE, Arguments, Parse, Output, Errors)) {
    return *Ended;
  }
  BOARD_CHECK Check;
  Check.StoreNeeded = Command.StoreNeeded;
  Check.StoreNeededSource = "given with --store-needed";
  Check.KnownSource = "no list of released images given";
  std::vector<UINT8> Bytes;
  std::string Error;
  FIRMWARE_IMAGE Image;
  if (!ReadWholeFile(Command.Image, Bytes, Error)) {
    Error = "the image " + Error;
  } else if (!(Error = ReadFirmwareImage(Bytes, Image)).empty()) {
    Error = Command.Image + " is not a firmware image: " + Error;
  } else if (!Command.Known.empty()) {
    Error = ReadKnown(Command.Known, Check);
  }
  Check.Image = &Image;
  return JudgeAndPrint(Command, Error, Check, Output, Errors);
}
