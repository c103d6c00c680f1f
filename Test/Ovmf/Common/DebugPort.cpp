// The starters' report lines go to QEMU's debug console alone.
#include "DebugConsole.h"

VOID PutCharacter(CHAR8 Character) { PutDebugPortCharacter(Character); }
