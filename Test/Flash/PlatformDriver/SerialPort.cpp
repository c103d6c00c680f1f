// The platform driver writes its lines straight to the first serial port
// (COM1, a 16550 at I/O port 0x3F8), the port QEMU's -serial shows: a plain
// command line has no debug console, and the firmware's text console is
// the thing being recorded. Writing the port directly keeps the account
// out of the console's own state (attribute, cursor, the recorders).
#include "Common/DebugConsole.h"

namespace {

constexpr UINT16 COM1 = 0x3F8;
constexpr UINT16 LINE_STATUS = COM1 + 5;
constexpr UINT8 TRANSMIT_EMPTY = 0x20;
constexpr UINTN READY_POLLS = 100000;  // a port that never gets ready is not waited for

UINT8 In(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID Out(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

VOID Send(UINT8 Value) {
  for (UINTN Poll = 0; Poll < READY_POLLS && (In(LINE_STATUS) & TRANSMIT_EMPTY) == 0; Poll++) {
  }
  Out(COM1, Value);
}

}  // namespace

// A terminal wants a carriage return before each new line.
VOID PutCharacter(CHAR8 Character) {
  if (Character == '\n') {
    Send('\r');
  }
  Send(static_cast<UINT8>(Character));
}
