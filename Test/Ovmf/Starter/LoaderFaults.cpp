// Every call of the loader that can fail, failed in turn in real firmware:
// a clean launch records the loader's calls (LoaderCalls.h), then one
// launch per recorded call and per status written down for it fails that
// call, and is judged by the same outcome table as the host model
// (Test/Support/FaultOutcomes.h): the status returned, the path LoadImage
// gets, which stages happen, and what is left with the firmware. Two
// worlds: the payload loads, runs and hands back exit data; and the
// payload is refused with EFI_SECURITY_VIOLATION, whose rows begin after
// LoadImage (the LoadImage wrapper loads it and hands the image back with
// that status, as OVMF does for an image its verification refuses: see
// the payload-refused scenario). Rows for calls made within a firmware service are the model's
// own firmware; here only the loader's calls are failed.
//
// Besides each launch's own account of buffers, events and images, the
// loaded images and all handles are counted around each launch, and the
// firmware's memory map is compared before and after the whole sweep.
#include "FaultOutcomes.h"
#include "LoaderCalls.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"

using namespace FaultOutcomes;

namespace {

// A warning, so the payload's status is never mistaken for a failure's;
// UEFI keeps exit data only with a status other than EFI_SUCCESS.
constexpr EFI_STATUS PAYLOAD_EXIT = EFI_WARN_STALE_DATA;

constexpr SCENARIO LOADER_FAULTS = {"loader-faults",
                                    "each call of the loader that can fail fails in turn, as the outcome table says",
                                    FALSE, FALSE, TRUE, PAYLOAD_EXIT, FALSE, FALSE};

BOOLEAN RowNames(const FAULT_OUTCOME &Row, FAULT_WORLD World, const LOADER_CALL &Call) {
  return Row.World == World && Row.Call.Within[0] == '\0' && TextEquals(Row.Call.Service, LOADER_CALL_NAMES[Call.Kind]) &&
         TextEquals(Row.Call.Subject, Call.Subject);
}

BOOLEAN SameCall(const LOADER_CALL &A, const LOADER_CALL &B) {
  return A.Kind == B.Kind && TextEquals(A.Subject, B.Subject);
}

VOID PutCall(const LOADER_CALL &Call) {
  Put(LOADER_CALL_NAMES[Call.Kind]);
  if (Call.Subject[0] != '\0') {
    Put(" ");
    Put(Call.Subject);
  }
}

constexpr const CHAR8 *STAGE_NAMES[] = {
    "console attribute", "console reset", "console cleared", "PCD 832", "PCD 831", "PCD 833", "pointer reset",
    "LoadImage", "UnloadImage", "hook", "region", "options", "event created", "signalled", "notified", "closed",
    "StartImage", "payload runs", "payload path freed", "full path freed", "exit data freed"};

static_assert(sizeof(STAGE_NAMES) / sizeof(STAGE_NAMES[0]) == 21 && STAGE_FREE_EXIT_DATA == 1u << 20,
              "one name per stage of FaultOutcomes.h, in bit order");

VOID PutStages(UINT32 Stages) {
  BOOLEAN Any = FALSE;
  for (UINTN Index = 0; Index < sizeof(STAGE_NAMES) / sizeof(STAGE_NAMES[0]); Index++) {
    if ((Stages & (1U << Index)) != 0) {
      Put(Any ? ", " : "");
      Put(STAGE_NAMES[Index]);
      Any = TRUE;
    }
  }
  Put(Any ? "" : "none");
}

// ---- One launch ----

FAULT_PLAN Plan;
BOOLEAN ArmedForLaunch;

VOID ArmForLaunch(EFI_HANDLE Loader, const EFI_LOADED_IMAGE_PROTOCOL &Image) {
  ArmedForLaunch = ArmLoaderCalls(LOADER_FAULTS.Name, Loader, Image, Plan);
}

struct RUN {
  LAUNCH Launch;                 // its buffers freed
  const VOID *Options;           // what the loader was given
  UINT32 OptionsSize;
  LEFT_BEHIND Left;
  UINTN ImagesBefore;
  UINTN ImagesAfter;
  UINTN HandlesBefore;
  UINTN HandlesAfter;
};

// OVMF's StartImage hands its starter a copy of the payload's exit data
// and keeps the payload's own buffer allocated, which no one but the
// payload's starter can still free.
VOID FreePayloadExitData() {
  static BOOLEAN Told;
  VOID *Data = Channel.Seen.ExitData;
  if (Data == nullptr || (LoaderCalls.BufferCount > 0 && LoaderCalls.Buffers[LoaderCalls.BufferCount - 1].Item == Data)) {
    return;
  }
  const EFI_STATUS Status = Starter.BootServices->FreePool(Data);
  if (!Told) {
    Told = TRUE;
    Put("FACT the payload's own exit-data buffer, not the one StartImage handed on, is freed by the starter: ");
    PutStatus(Status);
    EndLine();
  }
}

// One launch under Plan; the loader's calls are in LoaderCalls afterwards,
// and what it left with the firmware is given back.
BOOLEAN RunLaunch(const WORLD &World, RUN &Run) {
  ZeroBytes(&Run, sizeof(Run));
  if (!CountHandles(LOADER_FAULTS.Name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Run.ImagesBefore) ||
      !CountHandles(LOADER_FAULTS.Name, nullptr, &Run.HandlesBefore)) {
    return FALSE;
  }
  ArmedForLaunch = FALSE;
  LoaderStarting = ArmForLaunch;
  const BOOLEAN Launched = Launch(LOADER_FAULTS, *World.Launch, Run.Launch);
  LoaderStarting = nullptr;
  DisarmLoaderCalls();
  Run.Left = TidyUpAfterLoader();
  FreePayloadExitData();
  Run.Options = Run.Launch.Options;
  Run.OptionsSize = Run.Launch.OptionsSize;
  EndLaunch(Run.Launch);
  return Launched && ArmedForLaunch &&
         CountHandles(LOADER_FAULTS.Name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Run.ImagesAfter) &&
         CountHandles(LOADER_FAULTS.Name, nullptr, &Run.HandlesAfter);
}

// ---- What a launch did ----

BOOLEAN Made(LOADER_CALL_KIND Kind, const CHAR8 *Subject) {
  for (UINTN Index = 0; Index < LoaderCalls.Count; Index++) {
    if (LoaderCalls.Calls[Index].Kind == Kind && TextEquals(LoaderCalls.Calls[Index].Subject, Subject)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The stages of FaultOutcomes.h the last launch went through: its calls
// (whether or not they failed), what the payload saw and what the
// starter's member of the ready-to-boot group counted before StartImage.
UINT32 StagesSeen(const RUN &Run) {
  struct WITNESS {
    UINT32 Stage;
    LOADER_CALL_KIND Kind;
    const CHAR8 *Subject;
  };
  static constexpr WITNESS CALLS[] = {
      {STAGE_CONSOLE_ATTRIBUTE, CallConsoleSetAttribute, ""},
      {STAGE_CONSOLE_RESET, CallConsoleReset, ""},
      {STAGE_CONSOLE_CLEAR, CallConsoleClearScreen, ""},
      {STAGE_PCD_832, CallPcdSet8, "832"},
      {STAGE_PCD_831, CallPcdSet8, "831"},
      {STAGE_PCD_833, CallPcdSet8, "833"},
      {STAGE_POINTER_RESET, CallPointerReset, ""},
      {STAGE_LOAD_IMAGE, CallLoadImage, ""},
      {STAGE_UNLOAD_IMAGE, CallUnloadImage, ""},
      {STAGE_HOOK, CallHookPreLaunch, ""},
      {STAGE_EVENT_CREATE, CallCreateEventEx, "ReadyToBoot"},
      {STAGE_SIGNAL, CallSignalEvent, ""},
      {STAGE_CLOSE, CallCloseEvent, ""},
      {STAGE_START_IMAGE, CallStartImage, ""},
      {STAGE_FREE_PAYLOAD_PATH, CallFreePool, "ConvertTextToDevicePath"},
      {STAGE_FREE_FULL_PATH, CallFreePool, "AllocatePool"},
      {STAGE_FREE_EXIT_DATA, CallFreePool, "StartImage"},
  };
  UINT32 Seen = 0;
  for (const WITNESS &Each : CALLS) {
    Seen |= Made(Each.Kind, Each.Subject) ? Each.Stage : 0;
  }
  // The region's three entries count together; some but not all is no stage.
  if (Made(CallRegionSetRegion, "") && Made(CallRegionApply, "") && Made(CallRegionFinish, "")) {
    Seen |= STAGE_REGION;
  }
  const UINT32 SignalsBeforeStart =
      (Made(CallStartImage, "") ? LoaderCalls.SignalsAtStart : Run.Launch.CountAfter) -
      Run.Launch.CountAtStart;
  Seen |= SignalsBeforeStart > 0 ? STAGE_NOTIFY : 0;
  const PAYLOAD_SEEN &Payload = Channel.Seen;
  if (Payload.Ran) {
    Seen |= STAGE_PAYLOAD_RUNS;
    Seen |= Payload.LoadOptions == Run.Options && Payload.LoadOptionsSize == Run.OptionsSize ? STAGE_OPTIONS : 0;
  }
  return Seen;
}

// Whether LoadImage got the path Rule names.
BOOLEAN LoadPathAsRuled(LOAD_PATH Rule, const TEST_VOLUME &Volume) {
  if (LoaderCalls.LoadImageCalled != (Rule != LOAD_PATH_NOT_LOADED)) {
    return FALSE;
  }
  const UINT8 *Volume8 = reinterpret_cast<const UINT8 *>(Volume.Path);
  const UINTN VolumeNodes = PathSize(Volume.Path) - END_DEVICE_PATH_LENGTH;
  const UINT8 *Got = LoaderCalls.LoadPath;
  const UINTN Size = LoaderCalls.LoadPathSize;
  // FvFile(payload) and the end node: 24 bytes.
  UINT8 Node[24];
  ZeroBytes(Node, sizeof(Node));
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_PIWG_FW_FILE_DP;
  Node[2] = 20;
  CopyInto(Node + 4, &TEST_PAYLOAD_FILE_GUID, sizeof(EFI_GUID));
  Node[20] = END_DEVICE_PATH_TYPE;
  Node[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Node[22] = 4;
  switch (Rule) {
    case LOAD_PATH_NULL:
      return Size == 0;
    case LOAD_PATH_VOLUME_ONLY:
      return Size == VolumeNodes + END_DEVICE_PATH_LENGTH && BytesEqual(Got, Volume8, Size);
    case LOAD_PATH_FILE_ONLY:
      return Size == sizeof(Node) && BytesEqual(Got, Node, sizeof(Node));
    case LOAD_PATH_FULL:
      return Size == VolumeNodes + sizeof(Node) && BytesEqual(Got, Volume8, VolumeNodes) &&
             BytesEqual(Got + VolumeNodes, Node, sizeof(Node));
    case LOAD_PATH_NOT_LOADED:
      break;
  }
  return TRUE;
}

// ---- Judging a launch by its row ----

struct JUDGED {
  FAULT_WORLD World;
  UINTN Point;               // the failed call; LOADER_CALL_CAPACITY: none
  const LOADER_CALL *Call;
  EFI_STATUS Injected;
};

// Starts a failure line about the launch Judged.
VOID FailLaunch(const JUDGED &Judged) {
  Fail(LOADER_FAULTS.Name);
  Put(Judged.World == REFUSED ? "[payload refused] " : "");
  if (Judged.Call == nullptr) {
    Put("the clean launch: ");
    return;
  }
  Put("call ");
  PutDecimal(Judged.Point);
  Put(" ");
  PutCall(*Judged.Call);
  Put(" failing with ");
  PutStatus(Judged.Injected);
  Put(": ");
}

// What OVMF's LoadImage gives for each path that names no payload, told
// once per boot and path (the host model's fake answers the same).
VOID TellLoadImageStatus(LOAD_PATH Path) {
  static BOOLEAN Told[LOAD_PATH_NULL + 1];
  if (Told[Path]) {
    return;
  }
  Told[Path] = TRUE;
  static constexpr const CHAR8 *PATHS[] = {"", "", "the volume's path alone", "the payload's FvFile node alone",
                                           "a null path"};
  Put("FACT OVMF's LoadImage gives ");
  PutStatus(LoaderCalls.LoadImageStatus);
  Put(" for ");
  Put(PATHS[Path]);
  EndLine();
}

// Every check of one launch against its outcome; FALSE when any failed.
BOOLEAN Judge(const WORLD &World, const RUN &Run, const JUDGED &Judged, UINT64 LaunchStatus, LOAD_PATH LoadPath,
              UINT32 Stages, UINTN ImagesLeft, UINTN BuffersLeft, UINTN EventsLeft) {
  const UINTN Before = Starter.Failures;
  if (Judged.Call != nullptr &&
      (Judged.Point >= LoaderCalls.Count || !SameCall(LoaderCalls.Calls[Judged.Point], *Judged.Call))) {
    FailLaunch(Judged);
    Put("the launch took another road up to the failed call");
    EndLine();
    return FALSE;
  }
  // A path that names no payload: LoadImage's own error, whichever the
  // firmware gives.
  const BOOLEAN OfLoadImage = LaunchStatus == LOAD_IMAGE_STATUS;
  if (OfLoadImage && (!LoaderCalls.LoadImageCalled || !EFI_ERROR(LoaderCalls.LoadImageStatus))) {
    FailLaunch(Judged);
    Put(LoaderCalls.LoadImageCalled ? "OVMF's LoadImage loaded an image from a path that names no payload"
                                    : "LoadImage was not called, whose error the launch must return");
    EndLine();
  }
  if (OfLoadImage) {
    TellLoadImageStatus(LoadPath);
  }
  const EFI_STATUS Status = LaunchStatus == PAYLOAD_STATUS ? PAYLOAD_EXIT
                            : OfLoadImage                  ? LoaderCalls.LoadImageStatus
                                                           : LaunchStatus;
  if (Run.Launch.Status != Status) {
    FailLaunch(Judged);
    Put("CorvaneLoader returned ");
    PutStatus(Run.Launch.Status);
    Put("; expected ");
    PutStatus(Status);
    if (LoaderCalls.LoadImageCalled) {
      Put(" (OVMF's LoadImage gave the loader ");
      PutStatus(LoaderCalls.LoadImageStatus);
      Put(")");
    }
    EndLine();
  }
  if (!LoadPathAsRuled(LoadPath, *World.Launch)) {
    static constexpr const CHAR8 *PATHS[] = {"no LoadImage at all", "the volume's path with the payload's FvFile node",
                                      "the volume's path alone", "the payload's FvFile node alone", "a null path"};
    FailLaunch(Judged);
    if (LoaderCalls.LoadImageCalled) {
      Put("LoadImage got a path of ");
      PutDecimal(LoaderCalls.LoadPathSize);
      Put(" bytes");
    } else {
      Put("LoadImage was not called");
    }
    Put("; expected ");
    Put(PATHS[LoadPath]);
    EndLine();
  }
  const UINT32 Seen = StagesSeen(Run);
  if (Seen != Stages) {
    FailLaunch(Judged);
    Put("stages missing: ");
    PutStages(Stages & ~Seen);
    Put("; stages that must not happen: ");
    PutStages(Seen & ~Stages);
    EndLine();
  }
  const UINT32 Signals = Run.Launch.CountAfter - Run.Launch.CountAtStart;
  if (Signals > 1) {
    FailLaunch(Judged);
    Put("the ready-to-boot group was signalled ");
    PutDecimal(Signals);
    Put(" times");
    EndLine();
  }
  if (Run.Left.Buffers != BuffersLeft || Run.Left.Events != EventsLeft ||
      Run.Left.PayloadImage != (ImagesLeft != 0) || Run.ImagesAfter != Run.ImagesBefore ||
      Run.HandlesAfter != Run.HandlesBefore) {
    FailLaunch(Judged);
    Put("left behind ");
    PutDecimal(Run.Left.Buffers);
    Put(" of the buffers it was handed, ");
    PutDecimal(Run.Left.Events);
    Put(" events and ");
    Put(Run.Left.PayloadImage ? "the payload's image" : "no image");
    Put(" (expected ");
    PutDecimal(BuffersLeft);
    Put(", ");
    PutDecimal(EventsLeft);
    Put(" and ");
    PutDecimal(ImagesLeft);
    Put("); once given back: loaded images ");
    PutDecimal(Run.ImagesBefore);
    Put(" before, ");
    PutDecimal(Run.ImagesAfter);
    Put(" after, handles ");
    PutDecimal(Run.HandlesBefore);
    Put(" before, ");
    PutDecimal(Run.HandlesAfter);
    Put(" after");
    EndLine();
  }
  if (LoaderCalls.Strays != 0 || LoaderCalls.Overflowed) {
    FailLaunch(Judged);
    Put(LoaderCalls.Overflowed ? "the loader made more calls than the starter records" : LoaderCalls.FirstStray);
    EndLine();
  }
  return Starter.Failures == Before;
}

// ---- The sweep ----

constexpr UINTN FAILURE_LIMIT = 20;  // the sweep stops after this many failure lines

struct SWEEP {
  LOADER_CALLS Clean;               // the clean launch's calls
  BOOLEAN Used[sizeof(FAULT_OUTCOMES) / sizeof(FAULT_OUTCOMES[0])];
  UINTN Points;
  UINTN Launches;
  UINTN FailuresBefore;
};
SWEEP Sweep;

VOID PutCalls(const LOADER_CALLS &Calls) {
  for (UINTN Index = 0; Index < Calls.Count; Index++) {
    Put(Index == 0 ? "" : ", ");
    PutCall(Calls.Calls[Index]);
  }
}

// The clean launch of World, judged by the same rules; its calls in
// Sweep.Clean. FALSE when it could not be run.
BOOLEAN RecordClean(const WORLD &World, FAULT_WORLD Fault) {
  ZeroBytes(&Plan, sizeof(Plan));
  Plan.RefusePayload = Fault == REFUSED;
  RUN Run;
  if (!RunLaunch(World, Run)) {
    return FALSE;
  }
  CopyInto(&Sweep.Clean, &LoaderCalls, sizeof(LoaderCalls));
  Put("FACT ");
  Put(Fault == REFUSED ? "with the payload refused" : "with the payload running");
  Put(", the loader's ");
  PutDecimal(LoaderCalls.Count);
  Put(" calls that can fail: ");
  PutCalls(LoaderCalls);
  EndLine();
  for (UINTN Index = 0; Index < LoaderCalls.BufferCount; Index++) {
    if (TextEquals(LoaderCalls.Buffers[Index].Origin, "StartImage")) {
      Put("FACT StartImage hands the loader exit data at ");
      PutHex(reinterpret_cast<UINTN>(LoaderCalls.Buffers[Index].Item));
      Put("; the payload gave Exit ");
      PutHex(reinterpret_cast<UINTN>(Channel.Seen.ExitData));
      EndLine();
    }
  }
  const JUDGED Judged = {Fault, LOADER_CALL_CAPACITY, nullptr, EFI_SUCCESS};
  if (Fault == REFUSED) {
    Judge(World, Run, Judged, SECURITY_VIOLATION, LOAD_PATH_FULL, FaultOutcomes::PAYLOAD_REFUSED, 0, 0, 0);
  } else {
    Judge(World, Run, Judged, PAYLOAD_STATUS, LOAD_PATH_FULL, FaultOutcomes::PAYLOAD_RUNS, 0, 0, 0);
  }
  // A clean launch that went wrong is reported; its calls are still the
  // ones to fail.
  return TRUE;
}

// Each call of World's clean launch failed with each status its rows give.
// FALSE once the failure limit is reached or a launch could not be run.
BOOLEAN SweepWorld(const WORLD &World, FAULT_WORLD Fault) {
  UINTN First = 0;
  if (Fault == REFUSED) {
    // Up to and including LoadImage the road is the other world's.
    while (First < Sweep.Clean.Count && Sweep.Clean.Calls[First++].Kind != CallLoadImage) {
    }
  }
  for (UINTN Point = First; Point < Sweep.Clean.Count; Point++) {
    const LOADER_CALL &Call = Sweep.Clean.Calls[Point];
    Sweep.Points++;
    BOOLEAN Written = FALSE;
    for (UINTN Row = 0; Row < sizeof(FAULT_OUTCOMES) / sizeof(FAULT_OUTCOMES[0]); Row++) {
      const FAULT_OUTCOME &Outcome = FAULT_OUTCOMES[Row];
      if (!RowNames(Outcome, Fault, Call)) {
        continue;
      }
      Written = TRUE;
      Sweep.Used[Row] = TRUE;
      Plan.FailMask = 1ULL << Point;
      Plan.Status = Outcome.Injected;
      RUN Run;
      Sweep.Launches++;
      if (!RunLaunch(World, Run)) {
        return FALSE;
      }
      const JUDGED Judged = {Fault, Point, &Call, Outcome.Injected};
      Judge(World, Run, Judged, Outcome.LaunchStatus, Outcome.LoadPath, Outcome.Stages, Outcome.ImagesLeft,
            Outcome.BuffersLeft, Outcome.EventsLeft);
      if (Starter.Failures - Sweep.FailuresBefore >= FAILURE_LIMIT) {
        Fail(LOADER_FAULTS.Name);
        Put("stopped after this many failures");
        EndLine();
        return FALSE;
      }
    }
    if (!Written) {
      Fail(LOADER_FAULTS.Name);
      Put(Fault == REFUSED ? "[payload refused] " : "");
      Put("no outcome is written down for call ");
      PutDecimal(Point);
      Put(" ");
      PutCall(Call);
      EndLine();
    }
  }
  return TRUE;
}

// Every row for a call of the loader's own must have matched one here.
VOID CheckEveryRowUsed() {
  for (UINTN Row = 0; Row < sizeof(FAULT_OUTCOMES) / sizeof(FAULT_OUTCOMES[0]); Row++) {
    const FAULT_OUTCOME &Outcome = FAULT_OUTCOMES[Row];
    if (Sweep.Used[Row] || Outcome.Call.Within[0] != '\0') {
      continue;
    }
    Fail(LOADER_FAULTS.Name);
    Put("the row for ");
    Put(Outcome.Call.Service);
    Put(" ");
    Put(Outcome.Call.Subject);
    Put(" failing with ");
    PutStatus(Outcome.Injected);
    Put(Outcome.World == REFUSED ? " (payload refused)" : "");
    Put(" matches no call the loader makes in OVMF");
    EndLine();
  }
}

}  // namespace

VOID RunLoaderFaults(const WORLD &World) {
  ZeroBytes(&Sweep, sizeof(Sweep));
  Sweep.FailuresBefore = BeginScenario(LOADER_FAULTS);
  Channel.Quiet = TRUE;
  Channel.ExitWithData = TRUE;
  MAP_BUFFER Buffer = {nullptr, 0};
  FIRMWARE_STATE Before;
  FIRMWARE_STATE After;
  BOOLEAN Swept = AllocateMapBuffer(LOADER_FAULTS.Name, Buffer) && TakeSnapshot(LOADER_FAULTS, Buffer, Before);
  constexpr FAULT_WORLD WORLDS[] = {RUNS, REFUSED};
  for (const FAULT_WORLD Fault : WORLDS) {
    Swept = Swept && RecordClean(World, Fault) && SweepWorld(World, Fault);
  }
  if (Swept) {
    CheckEveryRowUsed();
  }
  if (Swept && TakeSnapshot(LOADER_FAULTS, Buffer, After)) {
    Put("FACT ");
    PutDecimal(Sweep.Launches);
    Put(" launches failed ");
    PutDecimal(Sweep.Points);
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
  Channel.ExitWithData = FALSE;
  Channel.Quiet = FALSE;
  EndScenario(LOADER_FAULTS, Sweep.FailuresBefore);
}
