// What the host tools' commands share: their exit statuses and their first
// step, --help or the parse of the arguments.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

inline constexpr int EXIT_BAD_INPUT = 1;
inline constexpr int EXIT_USAGE = 2;

// Answers --help (anywhere among the arguments) with Usage, or parses the
// arguments with Parse, which gives an empty string or the usage error,
// told in Tool's name. The exit status when the command ends here, else
// nothing and the command goes on with what Parse filled in.
template <typename PARSE>
std::optional<int> StartCommand(const char *Tool, const char *Usage, const std::vector<std::string> &Arguments,
                                PARSE Parse, std::ostream &Output, std::ostream &Errors) {
  for (const std::string &Argument : Arguments) {
    if (Argument == "--help" || Argument == "-h") {
      Output << Usage;
      return 0;
    }
  }
  const std::string Error = Parse(Arguments);
  if (!Error.empty()) {
    Errors << Tool << ": " << Error << " (see " << Tool << " --help)\n";
    return EXIT_USAGE;
  }
  return std::nullopt;
}
