// Every firmware call of the loader failed in turn: a clean launch records
// the loader's calls (LoaderCalls.h), then one launch per recorded call and
// per status UEFI allows that call fails it, and is judged by the outcome
// the launch sequence gives that call: the status returned, which later
// effects happen, what is freed, closed or unloaded. A lookup the loader
// makes again after it failed is failed again, up to its last retry. Two
// worlds: the payload loads, and the payload is refused with
// EFI_SECURITY_VIOLATION (the only road with UnloadImage).
//
// Besides each launch's own account of buffers, events and images, the
// loaded images and all handles are counted around each launch, and the
// firmware's memory map is compared before and after the whole sweep.
#include "LoaderCalls.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"

namespace {

// Written out here, from the UEFI specification and the platform.
constexpr EFI_STATUS NOT_READY = 0x8000000000000006ULL;

struct NAMED_GUID {
  EFI_GUID Guid;
  const CHAR8 *Name;
};
constexpr NAMED_GUID PROTOCOLS[] = {
    {{0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}, "LoadedImage"},
    {{0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}, "DevicePath"},
    {{0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}}, "DevicePathFromText"},
    {{0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}}, "Pcd"},
    {{0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, "SimplePointer"},
    {{0x7C28DAA7, 0xAB8F, 0x4975, {0x8A, 0xD2, 0xF4, 0xBA, 0x2F, 0x12, 0xA3, 0xB0}}, "PrelaunchHook"},
    {{0xEA52F05F, 0xEE81, 0x45B7, {0x80, 0x7A, 0xCE, 0xEF, 0xBE, 0x9B, 0xA6, 0xC2}}, "ScreenRegion"},
    {{0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}}, "GraphicsOutput"},
    {{0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}}, "ReadyToBoot"},
};

const CHAR8 *ProtocolName(const EFI_GUID &Guid) {
  for (const NAMED_GUID &Known : PROTOCOLS) {
    if (BytesEqual(&Known.Guid, &Guid, sizeof(Guid))) {
      return Known.Name;
    }
  }
  return "an unknown protocol";
}

BOOLEAN Names(const LOADER_CALL &Call, LOADER_CALL_KIND Kind, const CHAR8 *Protocol,
              HANDLE_ROLE Handle = HandleNone) {
  if (Call.Kind != Kind || (Handle != HandleNone && Call.Handle != Handle)) {
    return FALSE;
  }
  const CHAR8 *Name = ProtocolName(Call.Protocol);
  for (UINTN Index = 0;; Index++) {
    if (Name[Index] != Protocol[Index]) {
      return FALSE;
    }
    if (Name[Index] == '\0') {
      return TRUE;
    }
  }
}

BOOLEAN SameCall(const LOADER_CALL &A, const LOADER_CALL &B) {
  return A.Kind == B.Kind && A.Handle == B.Handle && BytesEqual(&A.Protocol, &B.Protocol, sizeof(EFI_GUID));
}

VOID PutCall(const LOADER_CALL &Call) {
  Put(LOADER_CALL_NAMES[Call.Kind]);
  if (Call.Kind == CallLocateProtocol || Call.Kind == CallHandleProtocol) {
    Put("(");
    constexpr const CHAR8 *ROLES[] = {"", "the loader's image, ", "the loader's device, ", "the payload's image, ",
                                      "another handle, "};
    Put(ROLES[Call.Handle]);
    Put(ProtocolName(Call.Protocol));
    Put(")");
  }
}

// The statuses UEFI gives for each call's failures. SignalEvent and
// CloseEvent have none but EFI_SUCCESS there; they fail with the status
// firmware gives for an event it does not know. The converter fails by
// returning null; its status here only names the case.
struct FAILURES {
  const EFI_STATUS *Statuses;
  UINTN Count;
};
constexpr EFI_STATUS LOOKUP_FAILURES[] = {EFI_INVALID_PARAMETER, EFI_NOT_FOUND};
constexpr EFI_STATUS HANDLE_FAILURES[] = {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS POOL_FAILURES[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
constexpr EFI_STATUS FREE_FAILURES[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS LOAD_FAILURES[] = {EFI_NOT_FOUND,    EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                        EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,     EFI_DEVICE_ERROR,
                                        EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION};
constexpr EFI_STATUS UNLOAD_FAILURES[] = {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
constexpr EFI_STATUS START_FAILURES[] = {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION};
constexpr EFI_STATUS EVENT_FAILURES[] = {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS UNKNOWN_EVENT[] = {EFI_INVALID_PARAMETER};
constexpr EFI_STATUS NO_PATH[] = {EFI_OUT_OF_RESOURCES};
constexpr EFI_STATUS DEVICE_FAILURES[] = {EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
constexpr EFI_STATUS DEVICE_ERROR_ONLY[] = {EFI_DEVICE_ERROR};

template <UINTN COUNT>
constexpr FAILURES Of(const EFI_STATUS (&Statuses)[COUNT]) {
  return {Statuses, COUNT};
}

constexpr FAILURES FAILURES_OF[LOADER_CALL_KINDS] = {
    Of(LOOKUP_FAILURES), Of(HANDLE_FAILURES), Of(POOL_FAILURES),   Of(FREE_FAILURES),  Of(LOAD_FAILURES),
    Of(UNLOAD_FAILURES), Of(START_FAILURES),  Of(EVENT_FAILURES),  Of(UNKNOWN_EVENT),  Of(UNKNOWN_EVENT),
    Of(NO_PATH),         Of(DEVICE_FAILURES), Of(DEVICE_ERROR_ONLY), Of(DEVICE_FAILURES), Of(DEVICE_ERROR_ONLY)};

// ---- The outcome of a launch ----

enum STATUS_RULE : UINT32 { StatusOfClean, StatusInjected, StatusNotReady, StatusOfLoadImage };
enum PATH_RULE : UINT32 { PathNotLoaded, PathFull, PathVolumeOnly, PathPayloadNodeOnly, PathNull };

constexpr UINT32 Bit(TRACE_KIND Kind) { return 1U << Kind; }
constexpr UINT32 REGION_CALLS = Bit(TraceRegionSet) | Bit(TraceRegionApply) | Bit(TraceRegionFinish);
constexpr UINT32 HAND_OFF = Bit(TracePreLaunch) | REGION_CALLS | Bit(TraceReadyToBoot) | Bit(TracePayloadStart);

struct OUTCOME {
  STATUS_RULE Status;
  PATH_RULE LoadPath;
  BOOLEAN PayloadRuns;
  BOOLEAN OptionsHanded;
  UINT32 Signals;
  UINT32 Skipped;          // trace kinds the launch must not reach
  UINTN PcdRowsSkipped;    // from the first
  LEFT_BEHIND Left;
};

// The launch ends after LoadImage's status, or before LoadImage.
OUTCOME Ended(STATUS_RULE Status, PATH_RULE Path) {
  return {Status, Path, FALSE, FALSE, 0, HAND_OFF, 0, {0, 0, FALSE}};
}

OUTCOME CleanOutcome(BOOLEAN Refused) {
  if (Refused) {
    return Ended(StatusOfClean, PathFull);
  }
  return {StatusOfClean, PathFull, TRUE, TRUE, 1, 0, 0, {0, 0, FALSE}};
}

// What the launch sequence gives when Call fails Failures times in a row
// with Injected, in the world where the payload loads or is refused.
OUTCOME Expected(const LOADER_CALL &Call, UINTN Failures, EFI_STATUS Injected, BOOLEAN Refused) {
  if (Names(Call, CallLocateProtocol, "DevicePathFromText")) {
    return Ended(StatusNotReady, PathNotLoaded);
  }
  if (Names(Call, CallHandleProtocol, "LoadedImage", HandleLoaderImage)) {
    return Ended(StatusInjected, PathNotLoaded);
  }
  // Each of these leaves LoadImage a path that names no file.
  if (Call.Kind == CallConvertTextToDevicePath) {
    return Ended(StatusOfLoadImage, PathVolumeOnly);
  }
  if (Names(Call, CallHandleProtocol, "DevicePath", HandleLoaderDevice)) {
    return Ended(StatusOfLoadImage, PathPayloadNodeOnly);
  }
  if (Call.Kind == CallAllocatePool) {
    return Ended(StatusOfLoadImage, PathNull);
  }
  if (Call.Kind == CallLoadImage) {
    return Ended(StatusInjected, PathFull);  // a refused image is unloaded again
  }
  OUTCOME Result = CleanOutcome(Refused);
  switch (Call.Kind) {
    case CallStartImage:  // the payload never ran and stays loaded: the loader cannot tell
      Result.Status = StatusInjected;
      Result.PayloadRuns = FALSE;
      Result.Skipped |= Bit(TracePayloadStart);
      Result.Left.PayloadImage = TRUE;
      break;
    case CallUnloadImage:
      Result.Left.PayloadImage = TRUE;
      break;
    case CallFreePool:
      Result.Left.Buffers = 1;
      break;
    case CallCreateEventEx:
    case CallSignalEvent:  // the event is closed all the same
      Result.Signals = 0;
      Result.Skipped |= Bit(TraceReadyToBoot);
      break;
    case CallCloseEvent:
      Result.Left.Events = 1;
      break;
    case CallConsoleSetAttribute:
      Result.Skipped |= Bit(TraceConsoleAttribute);
      break;
    case CallConsoleReset:
      Result.Skipped |= Bit(TraceConsoleReset);
      break;
    case CallConsoleClearScreen:
      Result.Skipped |= Bit(TraceConsoleClear);
      break;
    case CallPointerReset:
      Result.Skipped |= Bit(TracePointerReset);
      break;
    default:
      break;
  }
  if (Names(Call, CallLocateProtocol, "Pcd")) {
    Result.PcdRowsSkipped = Failures < 3 ? Failures : 3;  // one row per failed lookup
  } else if (Names(Call, CallLocateProtocol, "SimplePointer")) {
    Result.Skipped |= Bit(TracePointerReset);
  } else if (Names(Call, CallLocateProtocol, "PrelaunchHook")) {
    Result.Skipped |= Bit(TracePreLaunch);
  } else if (Names(Call, CallLocateProtocol, "ScreenRegion") || Names(Call, CallLocateProtocol, "GraphicsOutput")) {
    Result.Skipped |= REGION_CALLS;
  } else if (Names(Call, CallHandleProtocol, "LoadedImage", HandlePayloadImage)) {
    Result.OptionsHanded = FALSE;
  }
  (VOID)Injected;
  return Result;
}

// ---- One launch ----

constexpr SCENARIO LOADER_FAULTS = {"loader-faults",
                                    "each firmware call of the loader fails in turn, with each status UEFI allows it",
                                    FALSE, FALSE, TRUE, EFI_SUCCESS, FALSE, FALSE};

// The clean launch of a world: what the faulted ones are judged against.
struct CLEAN {
  BOOLEAN Refused;
  EFI_STATUS Status;
  LOADER_CALLS Calls;
  TRACE Trace;
};
CLEAN Clean;

FAULT_PLAN Plan;
BOOLEAN ArmedForLaunch;

VOID ArmForLaunch(EFI_HANDLE Loader, const EFI_LOADED_IMAGE_PROTOCOL &Image) {
  ArmedForLaunch = ArmLoaderCalls(LOADER_FAULTS.Name, Loader, Image, Plan);
}

struct RUN {
  LAUNCH Launch;                 // its buffers freed
  const VOID *Options;           // what the loader was given
  UINT32 OptionsSize;
  BOOLEAN Launched;
  LEFT_BEHIND Left;
  UINTN ImagesBefore;
  UINTN ImagesAfter;
  UINTN HandlesBefore;
  UINTN HandlesAfter;
};

// One launch under Plan; the loader's calls are in LoaderCalls afterwards.
BOOLEAN RunLaunch(const WORLD &World, RUN &Run) {
  ZeroBytes(&Run, sizeof(Run));
  if (!CountHandles(LOADER_FAULTS.Name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Run.ImagesBefore) ||
      !CountHandles(LOADER_FAULTS.Name, nullptr, &Run.HandlesBefore)) {
    return FALSE;
  }
  ArmedForLaunch = FALSE;
  LoaderStarting = ArmForLaunch;
  Run.Launched = Launch(LOADER_FAULTS, *World.Launch, Run.Launch);
  LoaderStarting = nullptr;
  DisarmLoaderCalls();
  Run.Left = TidyUpAfterLoader();
  Run.Options = Run.Launch.Options;
  Run.OptionsSize = Run.Launch.OptionsSize;
  EndLaunch(Run.Launch);
  return Run.Launched && ArmedForLaunch &&
         CountHandles(LOADER_FAULTS.Name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Run.ImagesAfter) &&
         CountHandles(LOADER_FAULTS.Name, nullptr, &Run.HandlesAfter);
}

// ---- Judging one launch ----

// Starts a failure line about the launch that failed Points with Injected.
VOID FailLaunch(const LOADER_CALL &Call, UINTN Point, UINTN Failures, EFI_STATUS Injected) {
  Fail(LOADER_FAULTS.Name);
  Put(Clean.Refused ? "[payload refused] " : "");
  Put("call ");
  PutDecimal(Point);
  Put(" ");
  PutCall(Call);
  Put(Failures > 1 ? " and its retries" : "");
  Put(" failing with ");
  PutStatus(Injected);
  Put(": ");
}

// The path LoadImage must get under Rule; FALSE when it got another.
BOOLEAN LoadPathAsRuled(PATH_RULE Rule, const TEST_VOLUME &Volume) {
  const UINT8 *Volume8 = reinterpret_cast<const UINT8 *>(Volume.Path);
  const UINTN VolumeNodes = PathSize(Volume.Path) - END_DEVICE_PATH_LENGTH;
  const UINT8 *Got = LoaderCalls.LoadPath;
  const UINTN Size = LoaderCalls.LoadPathSize;
  // FvFile(payload) and the end node: 24 bytes.
  UINT8 Node[24] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&TEST_PAYLOAD_FILE_GUID);
  for (UINTN Index = 0; Index < 16; Index++) {
    Node[4 + Index] = Guid[Index];
  }
  Node[20] = END_DEVICE_PATH_TYPE;
  Node[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Node[22] = 4;
  switch (Rule) {
    case PathNull:
      return Size == 0;
    case PathVolumeOnly:
      return Size == VolumeNodes + END_DEVICE_PATH_LENGTH && BytesEqual(Got, Volume8, Size);
    case PathPayloadNodeOnly:
      return Size == sizeof(Node) && BytesEqual(Got, Node, sizeof(Node));
    case PathFull:
      return Size == VolumeNodes + sizeof(Node) && BytesEqual(Got, Volume8, VolumeNodes) &&
             BytesEqual(Got + VolumeNodes, Node, sizeof(Node));
    case PathNotLoaded:
      break;
  }
  return TRUE;
}

// The clean launch's trace less what Want skips: what this launch must
// have recorded, in order (a signal's count aside).
BOOLEAN TraceAsRuled(const OUTCOME &Want) {
  UINTN PcdRows = 0;
  UINTN Next = 0;
  for (UINTN Index = 0; Index < Clean.Trace.Count; Index++) {
    const TRACE_ENTRY &Entry = Clean.Trace.Entries[Index];
    if ((Want.Skipped & Bit(Entry.Kind)) != 0 || (Entry.Kind == TracePcdSet8 && PcdRows++ < Want.PcdRowsSkipped)) {
      continue;
    }
    if (Next == Trace.Count || Trace.Entries[Next].Kind != Entry.Kind ||
        (Entry.Kind != TraceReadyToBoot && !BytesEqual(Trace.Entries[Next].Arguments, Entry.Arguments,
                                                       sizeof(Entry.Arguments)))) {
      return FALSE;
    }
    Next++;
  }
  return Next == Trace.Count && !Trace.Overflowed;
}

// What OVMF's LoadImage gives for each path that names no payload, told
// once per boot and path.
VOID TellLoadImageStatus(PATH_RULE Path, EFI_STATUS Status) {
  static BOOLEAN Told[PathNull + 1];
  if (Told[Path]) {
    return;
  }
  Told[Path] = TRUE;
  constexpr const CHAR8 *PATHS[] = {"", "", "the volume's path alone", "the payload's FvFile node alone",
                                    "a null path"};
  Put("FACT OVMF's LoadImage gives ");
  PutStatus(Status);
  Put(" for ");
  Put(PATHS[Path]);
  EndLine();
}

// Every check of one faulted launch; the number of failures found.
UINTN Judge(const WORLD &World, const RUN &Run, UINT64 Mask, UINTN Point, UINTN Failures, EFI_STATUS Injected) {
  const UINTN Before = Starter.Failures;
  const LOADER_CALL &Call = Clean.Calls.Calls[Point];
  const OUTCOME Want = Expected(Call, Failures, Injected, Clean.Refused);
  for (UINTN Index = 0; Index < LOADER_CALL_CAPACITY; Index++) {
    if ((Mask & (1ULL << Index)) != 0 && (Index >= LoaderCalls.Count || !SameCall(LoaderCalls.Calls[Index], Call))) {
      FailLaunch(Call, Point, Failures, Injected);
      Put("the launch took another road: its call ");
      PutDecimal(Index);
      Put(" is not the one failed");
      EndLine();
      return Starter.Failures - Before;
    }
  }
  EFI_STATUS Status = Clean.Status;
  if (Want.Status == StatusInjected) {
    Status = Injected;
  } else if (Want.Status == StatusNotReady) {
    Status = NOT_READY;
  } else if (Want.Status == StatusOfLoadImage) {
    Status = LoaderCalls.LoadImageStatus;
    TellLoadImageStatus(Want.LoadPath, Status);
    if (!EFI_ERROR(Status)) {
      FailLaunch(Call, Point, Failures, Injected);
      Put("OVMF's LoadImage loaded an image from a path that names no payload: ");
      PutStatus(Status);
      EndLine();
    }
  }
  if (Run.Launch.Status != Status) {
    FailLaunch(Call, Point, Failures, Injected);
    Put("CorvaneLoader returned ");
    PutStatus(Run.Launch.Status);
    Put("; expected ");
    PutStatus(Status);
    EndLine();
  }
  if (LoaderCalls.LoadImageCalled != (Want.LoadPath != PathNotLoaded) ||
      !LoadPathAsRuled(Want.LoadPath, *World.Launch)) {
    FailLaunch(Call, Point, Failures, Injected);
    constexpr const CHAR8 *PATHS[] = {"no LoadImage at all", "the volume's path with the payload's FvFile node",
                                      "the volume's path alone", "the payload's FvFile node alone", "a null path"};
    Put(LoaderCalls.LoadImageCalled ? "LoadImage got a path of " : "LoadImage was not called");
    if (LoaderCalls.LoadImageCalled) {
      PutDecimal(LoaderCalls.LoadPathSize);
      Put(" bytes");
    }
    Put("; expected ");
    Put(PATHS[Want.LoadPath]);
    EndLine();
  }
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  const UINT32 Signals = Run.Launch.CountAfter - Run.Launch.CountAtStart;
  const BOOLEAN OptionsSeen = Seen.LoadOptions == Run.Options && Seen.LoadOptionsSize == Run.OptionsSize;
  if (Seen.Ran != Want.PayloadRuns || Signals != Want.Signals || (Seen.Ran && OptionsSeen != Want.OptionsHanded) ||
      (Seen.Ran && Seen.ReadyToBootCount != Run.Launch.CountAtStart + Want.Signals)) {
    FailLaunch(Call, Point, Failures, Injected);
    Put(Seen.Ran ? "the payload ran" : "the payload did not run");
    Put(Seen.Ran && OptionsSeen ? " with the loader's options" : Seen.Ran ? " without the loader's options" : "");
    Put(", ready-to-boot signalled ");
    PutDecimal(Signals);
    Put(" times; expected: ");
    Put(Want.PayloadRuns ? "it runs" : "it does not run");
    Put(Want.PayloadRuns && Want.OptionsHanded ? " with the loader's options" : Want.PayloadRuns ? " without them" : "");
    Put(", signalled ");
    PutDecimal(Want.Signals);
    Put(Want.Signals > 0 ? " time, before it starts" : " times");
    EndLine();
  }
  if (!TraceAsRuled(Want)) {
    FailLaunch(Call, Point, Failures, Injected);
    Put("recorded ");
    PutEntries(Trace, nullptr);
    Put("; the clean launch recorded ");
    PutEntries(Clean.Trace, nullptr);
    Put(", of which this one must skip only what depends on the failed call");
    EndLine();
  }
  if (Run.Left.Buffers != Want.Left.Buffers || Run.Left.Events != Want.Left.Events ||
      Run.Left.PayloadImage != Want.Left.PayloadImage || Run.ImagesAfter != Run.ImagesBefore ||
      Run.HandlesAfter != Run.HandlesBefore) {
    FailLaunch(Call, Point, Failures, Injected);
    Put("left behind ");
    PutDecimal(Run.Left.Buffers);
    Put(" of the loader's buffers, ");
    PutDecimal(Run.Left.Events);
    Put(" events and ");
    Put(Run.Left.PayloadImage ? "the payload's image" : "no image");
    Put(" (expected ");
    PutDecimal(Want.Left.Buffers);
    Put(", ");
    PutDecimal(Want.Left.Events);
    Put(Want.Left.PayloadImage ? " and the payload's image, which the firmware kept" : " and none");
    Put("); loaded images ");
    PutDecimal(Run.ImagesBefore);
    Put(" before, ");
    PutDecimal(Run.ImagesAfter);
    Put(" after; handles ");
    PutDecimal(Run.HandlesBefore);
    Put(" before, ");
    PutDecimal(Run.HandlesAfter);
    Put(" after");
    EndLine();
  }
  if (LoaderCalls.Strays != 0 || LoaderCalls.Overflowed) {
    FailLaunch(Call, Point, Failures, Injected);
    Put(LoaderCalls.Overflowed ? "the loader made more calls than the starter records" : LoaderCalls.FirstStray);
    EndLine();
  }
  return Starter.Failures - Before;
}

// ---- The sweep ----

constexpr UINTN FAILURE_LIMIT = 20;  // the sweep stops after this many failure lines

struct TALLY {
  UINTN Points;
  UINTN Launches;
};

VOID PutCalls(const LOADER_CALLS &Calls) {
  for (UINTN Index = 0; Index < Calls.Count; Index++) {
    Put(Index == 0 ? "" : ", ");
    PutCall(Calls.Calls[Index]);
  }
}

// The clean launch of a world, checked by its own outcome.
BOOLEAN RecordClean(const WORLD &World, BOOLEAN Refused) {
  ZeroBytes(&Plan, sizeof(Plan));
  Plan.RefusePayload = Refused;
  RUN Run;
  if (!RunLaunch(World, Run)) {
    return FALSE;
  }
  Clean.Refused = Refused;
  Clean.Status = Refused ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  CopyInto(&Clean.Calls, &LoaderCalls, sizeof(LoaderCalls));
  CopyInto(&Clean.Trace, &Trace, sizeof(Trace));
  Put("FACT ");
  Put(Refused ? "with the payload refused" : "with the payload loading");
  Put(", the loader's ");
  PutDecimal(LoaderCalls.Count);
  Put(" firmware calls: ");
  PutCalls(LoaderCalls);
  EndLine();
  const OUTCOME Want = CleanOutcome(Refused);
  const BOOLEAN Right = Run.Launch.Status == Clean.Status && Channel.Seen.Ran == Want.PayloadRuns &&
                        Run.Left.Buffers == 0 && Run.Left.Events == 0 && !Run.Left.PayloadImage &&
                        LoaderCalls.Strays == 0 && !LoaderCalls.Overflowed && Clean.Calls.Count > 0 &&
                        Run.ImagesAfter == Run.ImagesBefore && Run.HandlesAfter == Run.HandlesBefore;
  if (!Right) {
    Fail(LOADER_FAULTS.Name);
    Put("the clean launch went wrong: CorvaneLoader returned ");
    PutStatus(Run.Launch.Status);
    Put(Channel.Seen.Ran ? ", the payload ran" : ", the payload did not run");
    Put(", left behind ");
    PutDecimal(Run.Left.Buffers);
    Put(" of its buffers, ");
    PutDecimal(Run.Left.Events);
    Put(" events and ");
    Put(Run.Left.PayloadImage ? "the payload's image" : "no image");
    Put(LoaderCalls.Strays != 0 ? ", " : "");
    Put(LoaderCalls.Strays != 0 ? LoaderCalls.FirstStray : "");
    Put("; no call is failed in this world");
    EndLine();
  }
  return Right;
}

// The next call after Index in the last launch that repeats Call: a lookup
// the loader makes again; LOADER_CALL_CAPACITY when there is none.
UINTN NextRetry(const LOADER_CALL &Call, UINTN Index) {
  if (Call.Kind != CallLocateProtocol) {
    return LOADER_CALL_CAPACITY;
  }
  for (UINTN Next = Index + 1; Next < LoaderCalls.Count; Next++) {
    if (SameCall(LoaderCalls.Calls[Next], Call)) {
      return Next;
    }
  }
  return LOADER_CALL_CAPACITY;
}

// Each recorded call of the world's clean launch failed with each of its
// statuses. FALSE once the failure limit is reached.
BOOLEAN SweepWorld(const WORLD &World, TALLY &Tally, UINTN FailuresBefore) {
  for (UINTN Point = 0; Point < Clean.Calls.Count; Point++) {
    const LOADER_CALL &Call = Clean.Calls.Calls[Point];
    const FAILURES &Statuses = FAILURES_OF[Call.Kind];
    Tally.Points++;
    for (UINTN Each = 0; Each < Statuses.Count; Each++) {
      UINT64 Mask = 1ULL << Point;
      UINTN Last = Point;
      for (UINTN Failures = 1;; Failures++) {
        Plan.FailMask = Mask;
        Plan.Status = Statuses.Statuses[Each];
        RUN Run;
        Tally.Launches++;
        if (!RunLaunch(World, Run)) {
          return FALSE;
        }
        Judge(World, Run, Mask, Point, Failures, Plan.Status);
        if (Starter.Failures - FailuresBefore >= FAILURE_LIMIT) {
          Fail(LOADER_FAULTS.Name);
          Put("stopped after this many failures");
          EndLine();
          return FALSE;
        }
        Last = NextRetry(Call, Last);
        if (Last == LOADER_CALL_CAPACITY) {
          break;
        }
        Mask |= 1ULL << Last;
      }
    }
  }
  return TRUE;
}

}  // namespace

VOID RunLoaderFaults(const WORLD &World) {
  const UINTN FailuresBefore = BeginScenario(LOADER_FAULTS);
  Channel.Quiet = TRUE;
  MAP_BUFFER Buffer = {nullptr, 0};
  FIRMWARE_STATE Before;
  FIRMWARE_STATE After;
  TALLY Tally = {0, 0};
  BOOLEAN Swept = AllocateMapBuffer(LOADER_FAULTS.Name, Buffer) && TakeSnapshot(LOADER_FAULTS, Buffer, Before);
  constexpr BOOLEAN WORLDS[] = {FALSE, TRUE};  // the payload loads; it is refused
  for (const BOOLEAN Refused : WORLDS) {
    Swept = Swept && RecordClean(World, Refused) && SweepWorld(World, Tally, FailuresBefore);
  }
  if (Swept && TakeSnapshot(LOADER_FAULTS, Buffer, After)) {
    Put("FACT ");
    PutDecimal(Tally.Launches);
    Put(" launches failed ");
    PutDecimal(Tally.Points);
    Put(" calls in turn: ");
    PutDelta(Before, After);
    EndLine();
    if (!StatesEqual(Before, After)) {
      Fail(LOADER_FAULTS.Name);
      Put("the faulted launches left the firmware's memory map or handles changed (FACT above)");
      EndLine();
    }
  }
  if (Buffer.Bytes != nullptr) {
    Starter.BootServices->FreePool(Buffer.Bytes);
  }
  Channel.Quiet = FALSE;
  EndScenario(LOADER_FAULTS, FailuresBefore);
}
