// What every image built from the starter's files shares: the firmware's
// tables, the failure count and its report lines, the zeroing and copying loops.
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

VOID CopyInto(VOID *To, const VOID *From, UINTN Size) {
  // volatile, as in ZeroBytes: no call to memcpy.
  volatile UINT8 *Target = static_cast<volatile UINT8 *>(To);
  const UINT8 *Source = static_cast<const UINT8 *>(From);
  for (UINTN Index = 0; Index < Size; Index++) {
    Target[Index] = Source[Index];
  }
}
