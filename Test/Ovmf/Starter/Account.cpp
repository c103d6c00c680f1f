// The report text of the scenarios: recorded calls, load options and the
// account of a launch that the demo prints.
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Common/OptionsText.h"
#include "Uefi/LoadedImage.h"

// Writes one entry in call notation, without ending the line, so that failure messages can embed
// it. The kind decides how many of the arguments mean anything; a kind without a case prints
// nothing. A new kind needs a case here and in PutEffect.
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
        // The last argument closes the parenthesis instead of adding a comma: 0, 0, 800, 600
        // prints as SetRegion(0, 0, 800, 600).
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
    case TraceRegisterStore:
      Put("register byte ");
      PutHex(A[0]);
      return;
    case TraceConsoleAttribute:
      Put("ConOut.SetAttribute(");
      PutHex(A[0]);
      Put(")");
      return;
    case TraceConsoleReset:
      Put(A[0] != 0 ? "ConOut.Reset(TRUE)" : "ConOut.Reset(FALSE)");
      return;
    case TraceConsoleClear:
      Put("ConOut.ClearScreen()");
      return;
    case TracePointerReset:
      Put(A[0] != 0 ? "Pointer.Reset(TRUE)" : "Pointer.Reset(FALSE)");
      return;
  }
}

// Lists the entries of one kind, or all of them when Only is null, separated by commas. It works
// on any trace, so CheckOrder uses it for both the recorded and the expected one. The caller ends
// the line.
VOID PutEntries(const TRACE &From, const TRACE_KIND *Only) {
  BOOLEAN First = TRUE;
  for (UINTN Index = 0; Index < From.Count; Index++) {
    if (Only == nullptr || From.Entries[Index].Kind == *Only) {
      Put(First ? "" : ", ");
      PutEntry(From.Entries[Index]);
      First = FALSE;
    }
  }
  // First is still set when no entry passed the filter, so this also covers a trace that holds
  // only other kinds.
  if (First) {
    Put("nothing");
  }
}

// Prints the buffer's address before its rendered content, because the checks care about which
// buffer it is and not only about what it holds.
VOID PutOptions(const VOID *Options, UINT32 Size) {
  CHAR8 Text[OPTIONS_TEXT_SIZE];
  RenderOptions(Options, Size, Text);
  PutHex(reinterpret_cast<UINTN>(Options));
  Put(", ");
  Put(Text);
}

namespace {

// Starts a report line with the prefix that marks it as part of the account. The caller adds the
// rest and must call EndLine.
VOID Account(const CHAR8 *Text) {
  Put("ACCOUNT ");
  Put(Text);
}

// One recorded effect, in the words the README uses for it.
VOID PutEffect(const TRACE_ENTRY &Entry) {
  // The arguments have the same meaning as in PutEntry, only the wording differs. The number
  // before the text and the end of the line come from PutEffects.
  const UINT64 *A = Entry.Arguments;
  switch (Entry.Kind) {
    case TraceRegisterStore:
      Put("wrote ");
      PutHex(A[0]);
      Put(" to the platform register at ");
      PutHex(LOADER_MMIO_REGISTER);
      Put(" (the byte was there when its first console call came)");
      return;
    case TraceConsoleAttribute:
      Put("set the text console's attribute to ");
      PutHex(A[0]);
      Put(A[0] == 0x07 ? " (light grey on black)" : "");
      return;
    case TraceConsoleReset:
      Put(A[0] != 0 ? "reset the text console (with extended verification)" : "reset the text console");
      return;
    case TraceConsoleClear:
      Put("cleared the text console");
      return;
    case TracePcdSet8:
      Put("set PCD token ");
      PutDecimal(A[0]);
      Put(" to ");
      PutDecimal(A[1]);
      return;
    case TracePointerReset:
      Put(A[0] != 0 ? "reset the pointer device (with extended verification)" : "reset the pointer device");
      return;
    case TracePreLaunch:
      Put("called the platform's pre-launch hook");
      return;
    case TraceRegionSet:
      Put("handed the screen-region service the region x ");
      PutDecimal(A[0]);
      Put(", y ");
      PutDecimal(A[1]);
      Put(", ");
      PutDecimal(A[2]);
      Put(" x ");
      PutDecimal(A[3]);
      Put(" (its entry at offset 40)");
      return;
    case TraceRegionApply:
      Put("called the screen-region service's \"apply\" entry (offset 16)");
      return;
    case TraceRegionFinish:
      Put("called the screen-region service's \"finish\" entry (offset 24)");
      return;
    case TraceReadyToBoot:
      Put("signalled the ready-to-boot event group (the starter's member of the group ran; signal ");
      PutDecimal(A[0]);
      Put(" of this boot)");
      return;
    case TracePayloadStart:
      Put("started the payload (the payload's first action)");
      return;
  }
}

// Counts up before printing, so a counter that starts at 0 numbers the first effect 1. Numbers
// below 10 get an extra space, which lines up " 9." with "10.". The hand-over and the recorded
// calls share the counter and so form one sequence.
VOID PutEffectNumber(UINTN *Number) {
  Account("  ");
  if (++*Number < 10) {
    Put(" ");
  }
  PutDecimal(*Number);
  Put(". ");
}

// Every recorded effect in order, numbered, with the hand-over of the load
// options (not a call anyone could record) where it happens: after the
// screen region, before the ready-to-boot signal.
VOID PutEffects(const TRACE &From, const OPTIONS_HANDOVER &Options) {
  UINTN Number = 0;
  BOOLEAN OptionsTold = FALSE;
  BOOLEAN RegisterTold = FALSE;
  // The whole trace is searched first, because the note about a missing register store has to
  // stand above the numbered list.
  for (UINTN Index = 0; Index < From.Count; Index++) {
    RegisterTold = RegisterTold || From.Entries[Index].Kind == TraceRegisterStore;
  }
  // No recorded store has two meanings: the byte was read and was still 0, or it could not be read
  // at all. RegisterByteRead tells them apart.
  if (!RegisterTold) {
    Account(RegisterByteRead ? "  (the platform register's byte was still 0 at the loader's first console call)"
                             : "  (the platform register's byte could not be read back in this launch)");
    EndLine();
  }
  // Runs one step past the last entry, so that the hand-over is still told when no ready-to-boot
  // signal was recorded. With 3 entries, Index 3 is that extra step, and AtEnd keeps it from
  // reading Entries[3].
  for (UINTN Index = 0; Index <= From.Count; Index++) {
    const BOOLEAN AtEnd = Index == From.Count;
    // OptionsTold keeps a second signal, or the extra step at the end, from telling the hand-over
    // again. When Known is false there is nothing to compare, and the line is left out.
    if (!OptionsTold && Options.Known && (AtEnd || From.Entries[Index].Kind == TraceReadyToBoot)) {
      OptionsTold = TRUE;
      PutEffectNumber(&Number);
      // Tested first: with a given size of 0 the payload keeps what LoadImage set, which the
      // comparison below would report as a failed hand-over.
      if (Options.GivenSize == 0) {
        Put("handed over no load options (its own size is 0); the payload has ");
        PutOptions(Options.Received, Options.ReceivedSize);
      } else if (Options.Received == Options.Given && Options.ReceivedSize == Options.GivenSize) {
        CHAR8 Size[32];
        RenderCount(Options.GivenSize, Size);
        Put("handed its load options to the payload: the same buffer, ");
        Put(Size);
        Put(" bytes");
      } else {
        // Pointer and size must both match, so a copy with equal content also ends up here.
        Put("did not hand its load options over; the payload has ");
        PutOptions(Options.Received, Options.ReceivedSize);
      }
      EndLine();
    }
    if (!AtEnd) {
      PutEffectNumber(&Number);
      PutEffect(From.Entries[Index]);
      EndLine();
    }
  }
  if (From.Overflowed) {
    Account("  ... and more than the trace could hold");
    EndLine();
  }
  // Number also counts the hand-over, so this line appears only when neither a call nor a
  // hand-over was told.
  if (Number == 0) {
    Account("  nothing was recorded");
    EndLine();
  }
}

// The common opening of the accounts. It reads only Run, so it can be printed before the payload
// has run.
VOID PutGiven(const LAUNCH &Run) {
  Account("The loader was given:");
  EndLine();
  Account("  its image       ");
  PutPath(Run.LoaderPath);
  EndLine();
  Account("  load options    ");
  PutOptions(Run.Options, Run.OptionsSize);
  EndLine();
}

// Tells the payload's side from what the payload itself wrote into Channel.Seen. That holds
// nothing of this launch unless Seen.Ran is set, which PutAccount checks before calling.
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
  // Only the address is compared here; the size stands in the text just printed.
  Put(Seen.LoadOptions == Run.Options ? " (the loader's own buffer)" : " (not the loader's buffer)");
  EndLine();
  Account("  ready-to-boot   ");
  // The count runs over the whole boot, so only its rise since the launch began matters: 2 at the
  // start and 3 seen by the payload means the signal came in time.
  Put(Seen.ReadyToBootCount > Run.CountAtStart ? "had fired before it started" : "had not fired when it started");
  EndLine();
  Account("  returned        ");
  PutStatus(Channel.PayloadStatus);
  EndLine();
}

}  // namespace

// The complete account of a launch that has come back: it needs the final status and CountAfter in
// Run, besides the trace and Channel.Seen. The two functions below split the same story for a
// payload that is reported on before it starts.
VOID PutAccount(const LAUNCH &Run, const TEST_VOLUME &Volume, const WORLD &World) {
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  PutGiven(Run);
  Account("What the loader did, in order (as the starter's stand-ins recorded it; OVMF's current graphics mode is ");
  PutDecimal(World.Width);
  Put(" x ");
  PutDecimal(World.Height);
  Put("):");
  EndLine();
  // The fields are, in order, whether the hand-over is known, then the given pointer and size,
  // then the received pointer and size.
  PutEffects(Trace, {Seen.Ran, Run.Options, Run.OptionsSize, Seen.LoadOptions, Seen.LoadOptionsSize});
  Account("  ready-to-boot signals during the launch: ");
  PutDecimal(Run.CountAfter - Run.CountAtStart);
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

// Gives the account before the payload has run, so the values come from its loaded image and not
// from Channel.Seen. No status can be told yet; PutReturnAccount does that if the loader comes
// back. A null Payload means that the image was not found.
VOID PutPayloadStartAccount(const LAUNCH &Run, const EFI_LOADED_IMAGE_PROTOCOL *Payload) {
  PutGiven(Run);
  Account("What the loader did, in order (as the starter's stand-ins recorded it):");
  EndLine();
  // With a null Payload the hand-over counts as unknown, and the conditionals keep the missing
  // image from being read.
  PutEffects(Trace, {Payload != nullptr, Run.Options, Run.OptionsSize, Payload != nullptr ? Payload->LoadOptions : nullptr,
                     Payload != nullptr ? Payload->LoadOptionsSize : 0});
  if (Payload == nullptr) {
    Account("No image whose parent is the loader was found when ready-to-boot was signalled.");
    EndLine();
    return;
  }
  Account("What the payload received (read from its loaded image just before its StartImage):");
  EndLine();
  Account("  its device      ");
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  // The device path is looked up by handle here, as no payload has copied it into the channel. On
  // failure the bare handle is printed.
  if (EFI_ERROR(Starter.BootServices->HandleProtocol(Payload->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                     reinterpret_cast<VOID **>(&Device)))) {
    Put("handle ");
    PutHex(reinterpret_cast<UINTN>(Payload->DeviceHandle));
    Put(", which has no device path");
  } else {
    PutPath(Device);
  }
  EndLine();
  Account("  its file path   ");
  PutPath(Payload->FilePath);
  EndLine();
  Account("  parent image    ");
  PutHex(reinterpret_cast<UINTN>(Payload->ParentHandle));
  Put(Payload->ParentHandle == Run.LoaderHandle ? " (the loader)" : " (not the loader)");
  EndLine();
  Account("  load options    ");
  PutOptions(Payload->LoadOptions, Payload->LoadOptionsSize);
  Put(Payload->LoadOptions == Run.Options ? " (the loader's own buffer)" : " (not the loader's buffer)");
  EndLine();
  Account("  image           ");
  PutDecimal(Payload->ImageSize);
  Put(" bytes at ");
  PutHex(reinterpret_cast<UINTN>(Payload->ImageBase));
  EndLine();
}

// Closes the account once the loader has returned. For a started payload only the return is told,
// since PutPayloadStartAccount covers the rest; otherwise the options and effects are told here.
VOID PutReturnAccount(const LAUNCH &Run, BOOLEAN PayloadStarted) {
  if (!PayloadStarted) {
    PutGiven(Run);
    Account("What the loader did, in order (as the starter's stand-ins recorded it):");
    EndLine();
    // The false first field suppresses the hand-over line, so the nulls and zeros after it are
    // never read.
    PutEffects(Trace, {FALSE, nullptr, 0, nullptr, 0});
    Account("The loader never signalled ready-to-boot: the payload was not started.");
    EndLine();
  } else {
    Account("The payload returned, and the loader handed its status back.");
    EndLine();
  }
  Account("Status returned by the loader: ");
  PutStatus(Run.Status);
  EndLine();
}
