// What every image built from the starter's files shares: the firmware's
// tables, the failure count and its report lines, a zeroing loop.
#include "Starter.h"

#include "Common/DebugConsole.h"

STARTER_GLOBALS Starter;

VOID Fail(const CHAR8 *Scope) {
  Starter.Failures++;
  Put("FAIL ");
  Put(Scope);
  Put(": ");
}

VOID ZeroBytes(VOID *Buffer, UINTN Size) {
  // volatile: the compiler must not turn the loop into a call to memset,
  // which no image here links.
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = 0;
  }
}
