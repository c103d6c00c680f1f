// Every input is read and checked, and the whole volume built in memory,
// before anything is written; the volume then goes to a temporary file
// beside the output that is renamed over it, so a failure leaves no
// partial output.
#include "FvPackCommand.h"

#include <cerrno>
#include <cstdlib>

#include "CommandLine.h"
#include "FileIo.h"
#include "GuidText.h"
#include "PeImage.h"
#include "VolumeImage.h"

namespace {

constexpr const char USAGE[] =
    "usage: FvPack --output FILE [--name GUID] [--erase-polarity 0|1] [--block-size BYTES] GUID=IMAGE.efi...\n"
    "       FvPack --check GUID=IMAGE.efi...\n"
    "Packs each x86-64 EFI application (PE32+, subsystem 10) as an application file named GUID, with\n"
    "the image's base name as its user-interface name, into one PI firmware volume (FFS2). --name\n"
    "gives the volume an extended header with that name; the erase polarity defaults to 1 and the\n"
    "block size to 4096. --check makes every check of a packing run, the volume in memory included,\n"
    "and writes nothing.\n"
    "The volume is written only when every input is sound; on an error FvPack prints one line and\n"
    "exits with 1 (bad input) or 2 (bad usage), leaving FILE as it was.\n";

// Both halves stay text here: a malformed GUID is found later by LoadFiles and so ends as bad
// input (1), not as a usage error (2).
struct FILE_ARGUMENT {
  std::string GuidText;
  std::string Path;
};

// What ParseArguments collects. With --name it sets only Layout.Named and NameText; RunFvPack
// fills in Layout.VolumeName before the volume is built.
struct COMMAND {
  bool CheckOnly = false;
  std::string Output;
  std::string NameText;
  VOLUME_LAYOUT Layout;
  std::vector<FILE_ARGUMENT> Files;
};

// Ends the sentence for both kinds of GUID; the callers put "file " or "volume name " before it.
std::string NotAGuid(const std::string &Text) {
  return "'" + Text + "' is not a GUID (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)";
}

// Empty on success, else the message for a usage error.
std::string ParseArguments(const std::vector<std::string> &Arguments, COMMAND &Command) {
  // Options and files may be mixed in any order. A repeated option takes its last value, while
  // files add up in the order given.
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Argument = Arguments[Index];
    if (Argument == "--check") {
      Command.CheckOnly = true;
      continue;
    }
    const bool IsOption = Argument.rfind("-", 0) == 0;
    const bool Known = Argument == "--output" || Argument == "--name" || Argument == "--erase-polarity" ||
                       Argument == "--block-size";
    if (IsOption && !Known) {
      return "unknown option " + Argument;
    }
    // This one test covers the four options with a value, so the ++Index in the branches below
    // cannot run past the end.
    if (IsOption && Index + 1 >= Arguments.size()) {
      return Argument + " needs a value";
    }
    if (Argument == "--output") {
      Command.Output = Arguments[++Index];
    } else if (Argument == "--name") {
      Command.NameText = Arguments[++Index];
      Command.Layout.Named = true;
    } else if (Argument == "--erase-polarity") {
      const std::string &Value = Arguments[++Index];
      if (Value != "0" && Value != "1") {
        return "--erase-polarity takes 0 or 1, not '" + Value + "'";
      }
      Command.Layout.ErasePolarity = Value == "1";
    } else if (Argument == "--block-size") {
      const std::string &Value = Arguments[++Index];
      char *End = nullptr;
      errno = 0;
      const unsigned long long Size = std::strtoull(Value.c_str(), &End, 0);
      // Base 0 also takes hexadecimal and octal: "0x1000" is 4096 and "010" is 8. strtoull accepts
      // a minus sign and wraps the value, so "-8" becomes a huge number that the upper limit
      // refuses. The limit also makes the cast to UINT32 exact.
      if (Value.empty() || *End != '\0' || errno != 0 || Size == 0 || Size % 8 != 0 || Size > 0xFFFFFFFFull) {
        return "--block-size takes a non-zero multiple of 8 below 4 GiB, not '" + Value + "'";
      }
      Command.Layout.BlockSize = static_cast<UINT32>(Size);
    } else {
      // The first '=' splits the argument, so the path itself may contain more of them:
      // "GUID=a=b.efi" names the file "a=b.efi".
      const size_t Equals = Argument.find('=');
      if (Equals == std::string::npos) {
        return "'" + Argument + "' is not GUID=IMAGE";
      }
      Command.Files.push_back({Argument.substr(0, Equals), Argument.substr(Equals + 1)});
    }
  }
  // These checks wait until the loop is over because they concern the whole command, whatever
  // order its words came in.
  if (Command.CheckOnly && !Command.Output.empty()) {
    return "--check writes nothing; it takes no --output";
  }
  if (Command.Output.empty() && !Command.CheckOnly) {
    return "no --output given";
  }
  if (Command.Files.empty()) {
    return "no GUID=IMAGE given";
  }
  return {};
}

// Empty on success, else the message for bad input.
std::string LoadFiles(const COMMAND &Command, std::vector<VOLUME_FILE> &Files) {
  for (const FILE_ARGUMENT &Argument : Command.Files) {
    VOLUME_FILE File;
    if (!ParseGuid(Argument.GuidText, File.Name)) {
      return "file " + NotAGuid(Argument.GuidText);
    }
    // Files grows by one for each argument passed, so index Earlier means the same input in Files
    // and in Command.Files, which the message uses for the path. Parsed GUIDs are compared, so two
    // spellings in different letter case count as the same. Doing this before the read spares
    // loading a duplicate.
    for (size_t Earlier = 0; Earlier < Files.size(); Earlier++) {
      if (GuidEquals(Files[Earlier].Name, File.Name)) {
        return "file GUID " + FormatGuid(File.Name) + " is given twice (" + Command.Files[Earlier].Path + " and " +
               Argument.Path + ")";
      }
    }
    std::string Error;
    if (!ReadWholeFile(Argument.Path, File.Image, Error)) {
      return Error;
    }
    const std::string NotApplication = CheckEfiApplicationImage(File.Image);
    if (!NotApplication.empty()) {
      return Argument.Path + " is not an x86-64 EFI application: " + NotApplication;
    }
    const std::string NotAName = UiNameOf(Argument.Path, File.UiName);
    if (!NotAName.empty()) {
      return NotAName;
    }
    // The image is moved, not copied; File is not used after this.
    Files.push_back(std::move(File));
  }
  return {};
}

}  // namespace

int RunFvPack(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors) {
  COMMAND Command;
  const auto Parse = [&Command](const std::vector<std::string> &Words) { return ParseArguments(Words, Command); };
  // A value from StartCommand means the command is over and is the exit status; without one,
  // Command has been filled and the run goes on.
  if (const std::optional<int> Ended = StartCommand("FvPack", USAGE, Arguments, Parse, Output, Errors)) {
    return *Ended;
  }
  // Checked before any image is read.
  if (Command.Layout.Named && !ParseGuid(Command.NameText, Command.Layout.VolumeName)) {
    Errors << "FvPack: volume name " << NotAGuid(Command.NameText) << "; nothing written\n";
    return EXIT_BAD_INPUT;
  }
  std::vector<VOLUME_FILE> Files;
  std::vector<UINT8> Volume;
  std::string Error = LoadFiles(Command, Files);
  // Each step runs only while Error is empty, so the first failure is the one reported and writing
  // comes last. --check goes through BuildVolume as well, which is how it finds a file too large
  // for the volume format.
  if (Error.empty()) {
    Error = BuildVolume(Command.Layout, Files, Volume);
  }
  if (Error.empty() && !Command.CheckOnly) {
    Error = WriteAtomically(Command.Output, Volume);
  }
  if (!Error.empty()) {
    // With --check nothing would have been written anyway, so the message leaves that out.
    Errors << "FvPack: " << Error << (Command.CheckOnly ? "\n" : "; nothing written\n");
    return EXIT_BAD_INPUT;
  }
  return 0;
}
