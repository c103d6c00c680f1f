// What OVMF's 4 MiB build extends PCR 4 with, from its boot manager's
// ready-to-boot signal to the payload's entry, when the boot manager starts
// the loader as the first boot option of the boot and the loader launches
// the payload (the pair Tools/build-flash.sh writes). Before that signal
// nothing is measured into PCR 4. The boot manager's signal, the first of
// the boot, logs the action "Calling EFI Application from Boot Option" and
// then the separators (four zero bytes) of PCRs 0 to 7; the firmware
// measures the loader's image when the boot manager loads it and the
// payload's when the loader does (their Authenticode SHA-256); the
// loader's own signal, the second of the boot, logs "Returning from EFI
// Application from Boot Option" and "Calling EFI Application from Boot
// Option" again.
#include "PredictPcr4Command.h"

#include "Authenticode.h"
#include "CommandLine.h"
#include "FileIo.h"
#include "PeImage.h"

namespace {

constexpr char CALLING[] = "Calling EFI Application from Boot Option";
constexpr char RETURNING[] = "Returning from EFI Application from Boot Option";

constexpr char USAGE[] =
    "usage: PredictPcr4 --payload FILE --loader FILE [--events]\n"
    "Prints PCR 4's SHA-256 value when the payload starts, as 64 lowercase hex digits on the\n"
    "last line; --events lists the events extended into it before, in order.\n";

struct COMMAND {
  std::string Payload, Loader;
  bool Events = false;
};

std::string ParseArguments(const std::vector<std::string> &Arguments, COMMAND &Command) {
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Argument = Arguments[Index];
    if (Argument == "--events") {
      Command.Events = true;
      continue;
    }
    if (Argument != "--payload" && Argument != "--loader") {
      return Argument.rfind("-", 0) == 0 ? "unknown option " + Argument : "unexpected argument '" + Argument + "'";
    }
    if (Index + 1 >= Arguments.size() || Arguments[Index + 1].empty()) {
      return Argument + " needs a file";
    }
    (Argument == "--payload" ? Command.Payload : Command.Loader) = Arguments[++Index];
  }
  if (Command.Payload.empty()) {
    return "no --payload given";
  }
  return Command.Loader.empty() ? "no --loader given" : "";
}

struct EVENT {
  const char *Type;
  SHA256_DIGEST Digest;
  std::string What;
};

// The image's Authenticode digest; empty on success, else the message.
std::string ImageDigest(const std::string &Role, const std::string &Path, SHA256_DIGEST &Digest) {
  std::vector<UINT8> Image;
  std::string Error;
  if (!ReadWholeFile(Path, Image, Error)) {
    return "the " + Role + " " + Error;
  }
  std::string Wrong = CheckEfiApplicationImage(Image);
  if (Wrong.empty()) {
    Wrong = AuthenticodeSha256(Image, Digest);
  }
  return Wrong.empty() ? "" : "the " + Role + " " + Path + " is not a PE32+ EFI application for x86-64: " + Wrong;
}

}  // namespace

int RunPredictPcr4(const std::vector<std::string> &Arguments, std::ostream &Output, std::ostream &Errors) {
  COMMAND Command;
  const auto Parse = [&Command](const std::vector<std::string> &Words) { return ParseArguments(Words, Command); };
  if (const std::optional<int> Ended = StartCommand("PredictPcr4", USAGE, Arguments, Parse, Output, Errors)) {
    return *Ended;
  }
  SHA256_DIGEST Loader, Payload;
  std::string Error = ImageDigest("loader", Command.Loader, Loader);
  if (Error.empty()) {
    Error = ImageDigest("payload", Command.Payload, Payload);
  }
  if (!Error.empty()) {
    Errors << "PredictPcr4: " << Error << "\n";
    return EXIT_BAD_INPUT;
  }
  const UINT8 Separator[4] = {};
  const EVENT Events[] = {
      {"EV_EFI_ACTION", Sha256(CALLING), std::string("\"") + CALLING + "\", the boot manager's ready-to-boot signal"},
      {"EV_SEPARATOR", Sha256(Separator, sizeof(Separator)), "four zero bytes, the same signal"},
      {"EV_EFI_BOOT_SERVICES_APPLICATION", Loader, "the loader " + Command.Loader + ", Authenticode"},
      {"EV_EFI_BOOT_SERVICES_APPLICATION", Payload, "the payload " + Command.Payload + ", Authenticode"},
      {"EV_EFI_ACTION", Sha256(RETURNING), std::string("\"") + RETURNING + "\", the loader's ready-to-boot signal"},
      {"EV_EFI_ACTION", Sha256(CALLING), std::string("\"") + CALLING + "\", the same signal"},
  };
  SHA256_DIGEST Pcr = {};
  int Number = 0;
  for (const EVENT &Event : Events) {
    Pcr = Extend(Pcr, Event.Digest);
    if (Command.Events) {
      Output << ++Number << ". " << Event.Type << " " << HexText(Event.Digest) << " " << Event.What << "\n";
    }
  }
  Output << HexText(Pcr) << "\n";
  return 0;
}
