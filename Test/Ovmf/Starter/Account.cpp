// The report text of the scenarios: recorded calls, load options and the
// account of a launch that the demo prints.
#include "Scenario.h"

#include "Common/DebugConsole.h"

VOID PutEntry(const TRACE_ENTRY &Entry) {
  const UINT64 *A = Entry.Arguments;
  switch (Entry.Kind) {
    case TracePcdSet8:
      Put("Set8(");
      PutDecimal(A[0]);
      Put(", ");
      PutDecimal(A[1]);
      Put(")");
      return;
    case TracePreLaunch:
      Put("PreLaunch()");
      return;
    case TraceRegionSet:
      Put("SetRegion(");
      for (UINTN Index = 0; Index < 4; Index++) {
        PutDecimal(A[Index]);
        Put(Index < 3 ? ", " : ")");
      }
      return;
    case TraceRegionApply:
      Put("Apply()");
      return;
    case TraceRegionFinish:
      Put("Finish()");
      return;
    case TraceReadyToBoot:
      Put("ready-to-boot signal #");
      PutDecimal(A[0]);
      return;
    case TracePayloadStart:
      Put("payload start");
      return;
  }
}

VOID PutEntries(const TRACE &From, const TRACE_KIND *Only) {
  BOOLEAN First = TRUE;
  for (UINTN Index = 0; Index < From.Count; Index++) {
    if (Only == nullptr || From.Entries[Index].Kind == *Only) {
      Put(First ? "" : ", ");
      PutEntry(From.Entries[Index]);
      First = FALSE;
    }
  }
  if (First) {
    Put("nothing");
  }
}

VOID PutOptions(const VOID *Options, UINT32 Size) {
  PutHex(reinterpret_cast<UINTN>(Options));
  Put(", ");
  PutDecimal(Size);
  Put(" bytes");
  const CHAR16 *Text = static_cast<const CHAR16 *>(Options);
  if (Size >= sizeof(CHAR16) && Text[Size / sizeof(CHAR16) - 1] == 0) {
    Put(", \"");
    PutText16(Text);
    Put("\"");
  }
}

namespace {

VOID Account(const CHAR8 *Text) {
  Put("ACCOUNT ");
  Put(Text);
}

VOID PutPayloadAccount(const LAUNCH &Run, const TEST_VOLUME &Volume) {
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  Account("What the payload saw:");
  EndLine();
  Account("  its device      ");
  PutPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Seen.DevicePath));
  Put(Seen.DeviceHandle == Volume.Handle ? " (the loader's own volume)" : " (not the loader's volume)");
  EndLine();
  Account("  its file path   ");
  PutPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Seen.FilePath));
  EndLine();
  Account("  parent image    ");
  PutHex(reinterpret_cast<UINTN>(Seen.ParentHandle));
  Put(Seen.ParentHandle == Run.LoaderHandle ? " (the loader)" : " (not the loader)");
  EndLine();
  Account("  load options    ");
  PutOptions(Seen.LoadOptions, Seen.LoadOptionsSize);
  Put(Seen.LoadOptions == Run.Options ? " (the loader's own buffer)" : " (not the loader's buffer)");
  EndLine();
  Account("  ready-to-boot   ");
  Put(Seen.ReadyToBootCount > Run.CountAtStart ? "had fired before it started" : "had not fired when it started");
  EndLine();
  Account("  returned        ");
  PutStatus(Channel.PayloadStatus);
  EndLine();
}

}  // namespace

VOID PutAccount(const LAUNCH &Run, const TEST_VOLUME &Volume, const WORLD &World) {
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  Account("The loader was given:");
  EndLine();
  Account("  its image       ");
  PutPath(Run.LoaderPath);
  EndLine();
  Account("  load options    ");
  PutOptions(Run.Options, Run.OptionsSize);
  EndLine();
  Account("What the loader did (as the stand-ins recorded it):");
  EndLine();
  Account("  in order        ");
  PutEntries(Trace, nullptr);
  EndLine();
  Account("  graphics mode   ");
  PutDecimal(World.Width);
  Put("x");
  PutDecimal(World.Height);
  Put(" (OVMF's current mode, read by the starter)");
  EndLine();
  Account("  ready-to-boot   ");
  PutDecimal(Run.CountAfter - Run.CountAtStart);
  Put(" signal(s) during the launch");
  EndLine();
  if (!Seen.Ran) {
    Account("The payload did not run.");
    EndLine();
  } else {
    PutPayloadAccount(Run, Volume);
  }
  Account("Status returned by the loader: ");
  PutStatus(Run.Status);
  EndLine();
}
