// TcgEventLog LOG: the entries of a TCG 2 event log, one line each
// ("N PCR TYPE SHA-256", then the summary where the type has one), then
// "replay PCR N SHA-256" for PCRs 0 to 7. Exit status 1, with one line
// naming the file and the fault, for a file that cannot be read or is not
// such a log; 2 for a usage error.
#include <iostream>

#include "CommandLine.h"
#include "EventLog.h"
#include "FileIo.h"

int main(int ArgumentCount, char **ArgumentValues) {
  if (ArgumentCount != 2 || ArgumentValues[1][0] == '-') {
    std::cerr << "usage: TcgEventLog LOG\n";
    return EXIT_USAGE;
  }
  const std::string Path = ArgumentValues[1];
  std::vector<UINT8> Log;
  std::vector<LOG_EVENT> Events;
  std::string Error;
  if (ReadWholeFile(Path, Log, Error)) {
    Error = ParseEventLog(Log, Events);
  }
  if (!Error.empty()) {
    std::cerr << "TcgEventLog: " << Path << ": " << Error << "\n";
    return EXIT_BAD_INPUT;
  }
  for (size_t Index = 0; Index < Events.size(); Index++) {
    const LOG_EVENT &Event = Events[Index];
    const std::string Summary = EventSummary(Event);
    std::cout << Index + 1 << " " << Event.Pcr << " " << EventTypeName(Event.Type) << " "
              << (Event.HasSha256 ? HexText(Event.Sha256) : std::string("-")) << (Summary.empty() ? "" : " ")
              << Summary << "\n";
  }
  const std::vector<SHA256_DIGEST> Pcrs = ReplaySha256(Events);
  for (size_t Pcr = 0; Pcr < 8; Pcr++) {
    std::cout << "replay PCR " << Pcr << " " << HexText(Pcrs[Pcr]) << "\n";
  }
  return 0;
}
