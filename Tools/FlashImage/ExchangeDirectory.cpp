// ExchangeDirectory: puts a directory in place of another in one step, as
// Tools/build-flash.sh replaces the flash pair it keeps in its --out.
#include <iostream>

#include "CommandLine.h"
#include "FileIo.h"

namespace {

constexpr const char USAGE[] =
    "usage: ExchangeDirectory NEW TARGET\n"
    "Puts the directory NEW at TARGET in one step: renamed there when TARGET does not exist, otherwise\n"
    "exchanged with it (renameat2's RENAME_EXCHANGE), NEW then naming the earlier TARGET, for the caller\n"
    "to remove. Where the file system cannot exchange, the earlier TARGET is moved aside first, and for\n"
    "that moment TARGET does not exist. Prints nothing; on an error one line and exit status 1 (bad\n"
    "input) or 2 (bad usage), both directories as they were.\n";

}  // namespace

int main(int ArgumentCount, char **ArgumentValues) {
  const std::vector<std::string> Arguments(ArgumentValues + 1, ArgumentValues + ArgumentCount);
  const auto Parse = [](const std::vector<std::string> &Words) -> std::string {
    return Words.size() == 2 ? "" : "takes NEW and TARGET, two directories";
  };
  if (const std::optional<int> Ended = StartCommand("ExchangeDirectory", USAGE, Arguments, Parse, std::cout, std::cerr)) {
    return *Ended;
  }
  const std::string Error = PutDirectoryInPlace(Arguments[0], Arguments[1]);
  if (!Error.empty()) {
    std::cerr << "ExchangeDirectory: " << Error << "\n";
    return EXIT_BAD_INPUT;
  }
  return 0;
}
