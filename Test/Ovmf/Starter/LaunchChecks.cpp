// The checks of one launch against what the stand-ins recorded, what the
// payload saw and what the firmware says. Each failure is one plain line.
#include "Scenario.h"

#include "Common/DebugConsole.h"

namespace {

constexpr UINTN EXPECTED_PCD_WRITE_COUNT = sizeof(EXPECTED_PCD_WRITES) / sizeof(EXPECTED_PCD_WRITES[0]);

// Holds the expected trace of the launch being checked; CheckOrder rebuilds it each time.
TRACE ExpectedTrace;

// Compares the whole argument array, including places that the kind does not use, so both traces
// must fill those alike.
BOOLEAN EntriesEqual(const TRACE_ENTRY &A, const TRACE_ENTRY &B) {
  return A.Kind == B.Kind && BytesEqual(A.Arguments, B.Arguments, sizeof(A.Arguments));
}

// Returns the first entry of that kind or null. Later entries of the same kind go unseen here;
// CheckOrder catches them.
const TRACE_ENTRY *FindEntry(TRACE_KIND Kind) {
  for (UINTN Index = 0; Index < Trace.Count; Index++) {
    if (Trace.Entries[Index].Kind == Kind) {
      return &Trace.Entries[Index];
    }
  }
  return nullptr;
}

// Why ends the failure line with where the expected status comes from, as that differs between a
// payload that runs and one that cannot be loaded.
VOID CheckStatus(const SCENARIO &Scenario, const LAUNCH &Run, EFI_STATUS Expected, const CHAR8 *Why) {
  if (Run.Status != Expected) {
    Fail(Scenario.Name);
    Put("CorvaneLoader returned ");
    PutStatus(Run.Status);
    Put("; expected ");
    PutStatus(Expected);
    Put(", ");
    Put(Why);
    EndLine();
  }
}

// Looks only at the PCD writes and ignores what was recorded between them; their place among the
// other calls is left to CheckOrder.
VOID CheckPcdWrites(const SCENARIO &Scenario) {
  UINTN Found = 0;
  BOOLEAN InOrder = TRUE;
  for (UINTN Index = 0; Index < Trace.Count; Index++) {
    const TRACE_ENTRY &Entry = Trace.Entries[Index];
    if (Entry.Kind != TracePcdSet8) {
      continue;
    }
    // The bound is tested before the table is indexed. With three expected writes, a fourth finds
    // Found at 3, which clears InOrder instead of reading past the table.
    InOrder = InOrder && Found < EXPECTED_PCD_WRITE_COUNT && Entry.Arguments[0] == EXPECTED_PCD_WRITES[Found].TokenNumber &&
              Entry.Arguments[1] == EXPECTED_PCD_WRITES[Found].Value;
    Found++;
  }
  // The count is needed as well: if the last write is missing, those that came are still in order.
  if (Found != EXPECTED_PCD_WRITE_COUNT || !InOrder) {
    Fail(Scenario.Name);
    Put("PCD writes recorded: ");
    const TRACE_KIND PcdWrite = TracePcdSet8;
    PutEntries(Trace, &PcdWrite);
    // The values are spelled out here, so this text must change together with EXPECTED_PCD_WRITES.
    Put("; expected Set8(832, 7), Set8(831, 4), Set8(833, 1) in that order");
    EndLine();
  }
}

// Checks that the hook was called at all and what the first SetRegion call carried. CheckLaunch
// calls it only when the payload ran, because a launch without a payload is expected to stop
// before these calls.
VOID CheckPlatformCalls(const SCENARIO &Scenario, const WORLD &World) {
  if (FindEntry(TracePreLaunch) == nullptr) {
    Fail(Scenario.Name);
    Put("the pre-launch hook was never called");
    EndLine();
  }
  const TRACE_ENTRY *Region = FindEntry(TraceRegionSet);
  if (Region == nullptr) {
    Fail(Scenario.Name);
    Put("the screen region service was never given the resolution (no SetRegion call)");
    EndLine();
    // Without a recorded region there are no arguments to compare below.
    return;
  }
  const UINT64 *A = Region->Arguments;
  if (A[0] != 0 || A[1] != 0 || A[2] != World.Width || A[3] != World.Height) {
    Fail(Scenario.Name);
    Put("the screen region service got ");
    PutEntry(*Region);
    Put("; OVMF's current graphics mode is ");
    PutDecimal(World.Width);
    Put("x");
    PutDecimal(World.Height);
    Put(", so SetRegion(0, 0, ");
    PutDecimal(World.Width);
    Put(", ");
    PutDecimal(World.Height);
    Put(") was expected");
    EndLine();
  }
}

// Compares what the payload noted about itself with the launch. It needs Channel.Seen.Ran. Each
// mismatch is a failure of its own, so one launch can report several.
VOID CheckPayloadSaw(const SCENARIO &Scenario, const LAUNCH &Run, const TEST_VOLUME &Volume) {
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  // With a size of 0 the payload keeps what LoadImage gave it.
  const VOID *ExpectedOptions = Scenario.GiveOptions ? Run.Options : Run.FirmwareOptions;
  const UINT32 ExpectedSize = Scenario.GiveOptions ? Run.OptionsSize : Run.FirmwareOptionsSize;
  // The pointer itself is compared, not the content: a loader that passes on an equal copy fails.
  if (Seen.LoadOptions != ExpectedOptions || Seen.LoadOptionsSize != ExpectedSize) {
    Fail(Scenario.Name);
    Put("the payload saw load options ");
    PutOptions(Seen.LoadOptions, Seen.LoadOptionsSize);
    Put(Scenario.GiveOptions ? "; the loader was given "
                             : "; with a load-options size of 0 the loader must leave them as LoadImage set them: ");
    PutOptions(ExpectedOptions, ExpectedSize);
    Put(Scenario.GiveOptions ? ", and must pass on the same pointer and size" : "");
    EndLine();
  }
  // Exactly one signal must lie between the loader's start and the payload's: with 4 at the start
  // the payload must see 5. Both 4 and 6 fail.
  if (Seen.ReadyToBootCount != Run.CountAtStart + 1) {
    Fail(Scenario.Name);
    Put("ready-to-boot count was ");
    PutDecimal(Run.CountAtStart);
    Put(" when the loader started and ");
    PutDecimal(Seen.ReadyToBootCount);
    Put(" when the payload started: the group must be signalled once before the payload runs");
    EndLine();
  }
  if (Seen.ParentHandle != Run.LoaderHandle) {
    Fail(Scenario.Name);
    Put("the payload's parent image is ");
    PutHex(reinterpret_cast<UINTN>(Seen.ParentHandle));
    Put(", not the loader ");
    PutHex(reinterpret_cast<UINTN>(Run.LoaderHandle));
    EndLine();
  }
  const UINTN VolumeSize = PathSize(Volume.Path);
  // The sizes are compared before the bytes, so BytesEqual never runs past the copied path. A path
  // that the payload could not copy has size 0 and fails here.
  if (Seen.DeviceHandle != Volume.Handle || Seen.DevicePathSize != VolumeSize ||
      !BytesEqual(Seen.DevicePath, Volume.Path, VolumeSize)) {
    Fail(Scenario.Name);
    Put("the payload was loaded from device ");
    PutHex(reinterpret_cast<UINTN>(Seen.DeviceHandle));
    Put(", not from the loader's own volume ");
    PutHex(reinterpret_cast<UINTN>(Volume.Handle));
    EndLine();
  }
  const UINT8 *File = Seen.FilePath;
  // A file node of 20 bytes and an end node of 4 make 24. The size is tested first, so the bytes
  // are read only when that many were recorded.
  const BOOLEAN FvFileNode = Seen.FilePathSize == 24 && File[0] == MEDIA_DEVICE_PATH &&
                             File[1] == MEDIA_PIWG_FW_FILE_DP && File[2] == 20 && File[3] == 0 &&
                             BytesEqual(File + 4, &TEST_PAYLOAD_FILE_GUID, sizeof(EFI_GUID)) &&
                             File[20] == END_DEVICE_PATH_TYPE && File[21] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  if (!FvFileNode) {
    Fail(Scenario.Name);
    Put("the payload's file path is ");
    if (Seen.FilePathSize == 0) {
      Put("missing or too long");
    } else {
      PutPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Seen.FilePath));
    }
    // The GUID is written out here and must be kept equal to TEST_PAYLOAD_FILE_GUID.
    Put("; expected FvFile(FBB3F083-5787-45AF-BADC-664854100F20) alone");
    EndLine();
  }
}

// The whole trace, once the parts above have been checked one by one.
VOID CheckOrder(const SCENARIO &Scenario, const LAUNCH &Run, const WORLD &World, BOOLEAN PayloadExpected) {
  // The trace is static and still holds the previous launch's entries, so it is cleared before it
  // is filled.
  ZeroBytes(&ExpectedTrace, sizeof(ExpectedTrace));
  // The store belongs to the expected order only when the register's page is mapped; otherwise the
  // trace has to begin with the console calls.
  if (RegisterPageMapped) {
    AppendTrace(ExpectedTrace, TraceRegisterStore, 0x55);
  }
  AppendTrace(ExpectedTrace, TraceConsoleAttribute, 0x07);
  AppendTrace(ExpectedTrace, TraceConsoleReset, FALSE);
  AppendTrace(ExpectedTrace, TraceConsoleClear);
  for (const PCD_WRITE &Write : EXPECTED_PCD_WRITES) {
    AppendTrace(ExpectedTrace, TracePcdSet8, Write.TokenNumber, Write.Value);
  }
  // Like the register store, the pointer reset is expected only when the starter could record it.
  if (PointerRecorded) {
    AppendTrace(ExpectedTrace, TracePointerReset, TRUE);
  }
  // A launch whose payload cannot be loaded must end after the steps above, so one platform call
  // or signal too many fails the comparison.
  if (PayloadExpected) {
    AppendTrace(ExpectedTrace, TracePreLaunch);
    AppendTrace(ExpectedTrace, TraceRegionSet, 0, 0, World.Width, World.Height);
    AppendTrace(ExpectedTrace, TraceRegionApply);
    AppendTrace(ExpectedTrace, TraceRegionFinish);
    AppendTrace(ExpectedTrace, TraceReadyToBoot, Run.CountAtStart + 1);
    AppendTrace(ExpectedTrace, TracePayloadStart);
  }
  // Equal counts let one index serve both traces. An overflowed trace never passes, as the entries
  // it lost cannot be compared.
  BOOLEAN Same = Trace.Count == ExpectedTrace.Count && !Trace.Overflowed;
  for (UINTN Index = 0; Same && Index < Trace.Count; Index++) {
    Same = EntriesEqual(Trace.Entries[Index], ExpectedTrace.Entries[Index]);
  }
  if (!Same) {
    Fail(Scenario.Name);
    Put("recorded in this order: ");
    PutEntries(Trace, nullptr);
    Put(Trace.Overflowed ? " (and more)" : "");
    Put("; expected: ");
    PutEntries(ExpectedTrace, nullptr);
    EndLine();
  }
}

}  // namespace

// Checks the single results first and the full order last. World and Volume supply what the
// firmware says, and Expected is the status that the caller worked out for this scenario.
VOID CheckLaunch(const SCENARIO &Scenario, const LAUNCH &Run, const WORLD &World, const TEST_VOLUME &Volume,
                 EFI_STATUS Expected) {
  // Compared with the counter at the end, to tell whether this launch has added a failure of its
  // own.
  const UINTN FailuresBefore = Starter.Failures;
  // Two kinds of scenario keep the payload from running: the loader's volume holds none, or the
  // firmware refuses it. Both reverse the checks below, so that a run or a signal becomes the
  // failure.
  const BOOLEAN PayloadExpected = !Scenario.FromNoPayloadVolume && !Scenario.RefusePayload;
  CheckStatus(Scenario, Run, Expected,
              PayloadExpected ? "the payload's own status" : "LoadImage's status for the payload's path");
  CheckPcdWrites(Scenario);
  // A payload that never ran left nothing in the channel to compare, so this one line replaces the
  // checks of the next branch.
  if (PayloadExpected && !Channel.Seen.Ran) {
    Fail(Scenario.Name);
    Put("the payload never ran");
    EndLine();
  } else if (PayloadExpected) {
    CheckPlatformCalls(Scenario, World);
    CheckPayloadSaw(Scenario, Run, Volume);
  } else if (Channel.Seen.Ran) {
    Fail(Scenario.Name);
    Put(Scenario.RefusePayload ? "the payload ran although the firmware's image verification refused it"
                               : "a payload ran although the loader's volume does not hold one");
    EndLine();
  }
  // A payload that never ran, or saw the wrong count, is reported above.
  const UINT32 Signals = Run.CountAfter - Run.CountAtStart;
  const BOOLEAN SeenCountRight = Channel.Seen.Ran && Channel.Seen.ReadyToBootCount == Run.CountAtStart + 1;
  // With the count right at the payload's start, a wrong total means a signal after it: 3 at the
  // start, 4 seen and 5 at the end make 2 signals.
  if (PayloadExpected && SeenCountRight && Signals != 1) {
    Fail(Scenario.Name);
    Put("the ready-to-boot group was signalled ");
    PutDecimal(Signals);
    Put(" times in the launch; expected once");
    EndLine();
  }
  if (!PayloadExpected && Signals != 0) {
    Fail(Scenario.Name);
    Put("the ready-to-boot group was signalled although the payload could not be loaded");
    EndLine();
  }
  // Only when the parts above held does the whole order add anything.
  if (Starter.Failures == FailuresBefore) {
    CheckOrder(Scenario, Run, World, PayloadExpected);
  }
}

// Checks the register store by its surroundings: whether the page can take it, and whether the
// loader got beyond it. The two checks are independent, so both can fail for one launch.
VOID CheckRegisterStore(const SCENARIO &Scenario) {
  Put("FACT the platform register ");
  // PutMapping prints the mapping into the FACT line and returns whether it is writable, so it
  // must run between the opening text and EndLine.
  const BOOLEAN Writable = PutMapping(LOADER_MMIO_REGISTER);
  EndLine();
  if (!Writable) {
    Fail(Scenario.Name);
    Put("the page of the platform register is not mapped writable: the loader's store would fault");
    EndLine();
  }
  // The store is the loader's first effect; its PCD writes come after it.
  if (FindEntry(TracePcdSet8) == nullptr) {
    Fail(Scenario.Name);
    Put("the loader never got past its first step (no PCD write recorded after the register store)");
    EndLine();
  }
}
