// The test payload's report lines go to QEMU's debug console, where the
// starters' runners read them, and, when nobody reads that (no starter's
// channel, or a channel that asks for it: the platform driver's in a
// firmware's flash), to the firmware's console as well.
#include "PayloadConsole.h"

#include "Common/DebugConsole.h"

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *PayloadConsole;

namespace {

// One line at a time; a longer line is passed on in pieces.
constexpr UINTN LINE_CAPACITY = 160;
CHAR16 Line[LINE_CAPACITY + 3];
UINTN LineLength;

VOID FlushLine(BOOLEAN End) {
  if (End) {
    Line[LineLength++] = u'\r';
    Line[LineLength++] = u'\n';
  }
  Line[LineLength] = 0;
  if (PayloadConsole != nullptr) {
    PayloadConsole->OutputString(PayloadConsole, Line);
  }
  LineLength = 0;
}

}  // namespace

VOID PutCharacter(CHAR8 Character) {
  PutDebugPortCharacter(Character);
  if (Character == '\n') {
    FlushLine(TRUE);
    return;
  }
  Line[LineLength++] = static_cast<UINT8>(Character);
  if (LineLength == LINE_CAPACITY) {
    FlushLine(FALSE);
  }
}
