// Exactly one full launch on a board with every platform service, for
// Tools/launch-instructions.sh to count under callgrind the instructions
// the loader's own code executes. Exits 0 only when the payload ran, the
// launch succeeded and nothing was left behind.
#include <cstdio>

#include "LoaderBoard.h"

int main() {
  Fake::LoaderBoard Board;
  Board.FullPlatform();
  const EFI_STATUS Status = Board.StartLoader();
  const bool Complete = Status == EFI_SUCCESS && Board.Firmware.StartedImages.size() == 1 &&
                        Board.Firmware.OutstandingAllocations() == 0 && Board.Firmware.OpenEvents() == 0 &&
                        Board.Firmware.Faults.empty();
  if (!Complete) {
    std::fprintf(stderr, "the launch did not complete: %s, %zu images started\n", Fake::StatusName(Status).c_str(),
                 Board.Firmware.StartedImages.size());
    return 1;
  }
  return 0;
}
