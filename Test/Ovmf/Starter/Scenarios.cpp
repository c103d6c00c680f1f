// The scenarios: one launch of CorvaneLoader each, from a test volume, with
// the loader's load options and the payload's status chosen per scenario,
// then every check of what the stand-ins recorded and the payload saw.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"

namespace {

constexpr UINT64 LOADER_MMIO_REGISTER = 0xFE00D5FB;

struct SCENARIO {
  const CHAR8 *Name;
  const CHAR8 *Summary;
  BOOLEAN FromNoPayloadVolume;
  BOOLEAN GiveOptions;         // FALSE: a load-options size of 0 with a non-null pointer
  EFI_STATUS PayloadStatus;
  BOOLEAN CheckRegister;
  BOOLEAN PrintAccount;
};

constexpr SCENARIO SCENARIOS[] = {
    {"full-launch", "load options given, the payload returns EFI_SUCCESS", FALSE, TRUE, EFI_SUCCESS, FALSE, TRUE},
    {"no-load-options", "load-options size 0 with a pointer set", FALSE, FALSE, EFI_SUCCESS, FALSE, FALSE},
    {"payload-warning", "the payload returns a warning", FALSE, TRUE, EFI_WARN_STALE_DATA, FALSE, FALSE},
    {"payload-error", "the payload returns an error", FALSE, TRUE, EFI_ABORTED, FALSE, FALSE},
    {"no-payload-volume", "the loader's volume does not hold the payload", TRUE, TRUE, EFI_SUCCESS, FALSE, FALSE},
    {"register-write", "the platform register store does not fault", FALSE, TRUE, EFI_SUCCESS, TRUE, FALSE},
};

struct PCD_WRITE {
  UINT64 Token;
  UINT64 Value;
};
constexpr PCD_WRITE EXPECTED_PCD_WRITES[] = {{832, 7}, {831, 4}, {833, 1}};

// One launch: what the starter gave and what came back.
struct LAUNCH {
  EFI_DEVICE_PATH_PROTOCOL *LoaderPath;  // pool, freed after the launch
  EFI_HANDLE LoaderHandle;
  CHAR16 *Options;                       // pool, freed after the launch
  UINT32 OptionsSize;                    // as given to the loader
  VOID *FirmwareOptions;                 // what LoadImage left in the loader's image
  UINT32 FirmwareOptionsSize;
  UINT32 CountAtStart;
  UINT32 CountAfter;
  EFI_STATUS Status;
};

struct WORLD {
  const TEST_VOLUME *Launch;
  const TEST_VOLUME *NoPayload;
  UINT32 Width;
  UINT32 Height;
};

TRACE Expected;

VOID Append(TRACE &Into, TRACE_KIND Kind, UINT64 A0 = 0, UINT64 A1 = 0, UINT64 A2 = 0, UINT64 A3 = 0) {
  TRACE_ENTRY &Entry = Into.Entries[Into.Count++];
  Entry.Kind = Kind;
  Entry.Arguments[0] = A0;
  Entry.Arguments[1] = A1;
  Entry.Arguments[2] = A2;
  Entry.Arguments[3] = A3;
}

BOOLEAN EntriesEqual(const TRACE_ENTRY &A, const TRACE_ENTRY &B) {
  return A.Kind == B.Kind && BytesEqual(A.Arguments, B.Arguments, sizeof(A.Arguments));
}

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

// The entries of kind *Only, or all entries when Only is null.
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

const TRACE_ENTRY *FindEntry(TRACE_KIND Kind) {
  for (UINTN Index = 0; Index < Trace.Count; Index++) {
    if (Trace.Entries[Index].Kind == Kind) {
      return &Trace.Entries[Index];
    }
  }
  return nullptr;
}

// A pool copy of "corvane-test scenario=<Name>" as UCS-2.
CHAR16 *MakeOptions(const CHAR8 *Name, UINT32 *Size) {
  constexpr CHAR8 PREFIX[] = "corvane-test scenario=";
  UINTN Length = 0;
  while (Name[Length] != '\0') {
    Length++;
  }
  const UINTN Units = sizeof(PREFIX) - 1 + Length + 1;
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(Starter.BootServices->AllocatePool(EfiLoaderData, Units * sizeof(CHAR16),
                                                   reinterpret_cast<VOID **>(&Text)))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Units - 1; Index++) {
    Text[Index] = static_cast<CHAR16>(Index < sizeof(PREFIX) - 1 ? PREFIX[Index] : Name[Index - (sizeof(PREFIX) - 1)]);
  }
  Text[Units - 1] = 0;
  *Size = static_cast<UINT32>(Units * sizeof(CHAR16));
  return Text;
}

// Loads the loader from Volume, sets its load options as the scenario
// says, starts it and records what came back. FALSE when the loader could
// not even be loaded (reported).
BOOLEAN Launch(const SCENARIO &Scenario, const TEST_VOLUME &Volume, LAUNCH &Run) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  Run.LoaderPath = FileInVolumePath(Volume.Path, Volume.LoaderFile);
  Run.Options = MakeOptions(Scenario.Name, &Run.OptionsSize);
  EFI_STATUS Status = Run.LoaderPath != nullptr && Run.Options != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->LoadImage(FALSE, Starter.ImageHandle, Run.LoaderPath, nullptr, 0, &Run.LoaderHandle);
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoaderImage = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->HandleProtocol(Run.LoaderHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&LoaderImage));
  }
  if (EFI_ERROR(Status)) {
    Fail(Scenario.Name);
    Put("CorvaneLoader could not be loaded from ");
    PutPath(Volume.Path);
    Put(": ");
    PutStatus(Status);
    EndLine();
    return FALSE;
  }
  Run.FirmwareOptions = LoaderImage->LoadOptions;
  Run.FirmwareOptionsSize = LoaderImage->LoadOptionsSize;
  if (!Scenario.GiveOptions) {
    Run.OptionsSize = 0;
  }
  LoaderImage->LoadOptions = Run.Options;
  LoaderImage->LoadOptionsSize = Run.OptionsSize;

  Channel.PayloadStatus = Scenario.PayloadStatus;
  ZeroBytes(&Channel.Seen, sizeof(Channel.Seen));
  ClearTrace();
  Run.CountAtStart = Channel.ReadyToBootCount;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Run.Status = BootServices->StartImage(Run.LoaderHandle, &ExitDataSize, &ExitData);
  Run.CountAfter = Channel.ReadyToBootCount;
  if (ExitData != nullptr) {
    BootServices->FreePool(ExitData);
  }
  return TRUE;
}

// What LoadImage itself gives for the payload's path in Volume: the status
// a loader started from it must hand back.
EFI_STATUS LoadImageStatusForPayload(const SCENARIO &Scenario, const TEST_VOLUME &Volume) {
  EFI_DEVICE_PATH_PROTOCOL *PayloadPath = FileInVolumePath(Volume.Path, TEST_PAYLOAD_FILE_GUID);
  if (PayloadPath == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Payload = nullptr;
  const EFI_STATUS Status = Starter.BootServices->LoadImage(TRUE, Starter.ImageHandle, PayloadPath, nullptr, 0, &Payload);
  Put("FACT LoadImage of ");
  PutPath(PayloadPath);
  Put(" gives ");
  PutStatus(Status);
  EndLine();
  Starter.BootServices->FreePool(PayloadPath);
  if (!EFI_ERROR(Status)) {
    Starter.BootServices->UnloadImage(Payload);
    Fail(Scenario.Name);
    Put("LoadImage finds the payload in the volume meant to lack it");
    EndLine();
  }
  return Status;
}

VOID CheckPcdWrites(const SCENARIO &Scenario) {
  UINTN Found = 0;
  BOOLEAN InOrder = TRUE;
  for (UINTN Index = 0; Index < Trace.Count; Index++) {
    const TRACE_ENTRY &Entry = Trace.Entries[Index];
    if (Entry.Kind != TracePcdSet8) {
      continue;
    }
    InOrder = InOrder && Found < 3 && Entry.Arguments[0] == EXPECTED_PCD_WRITES[Found].Token &&
              Entry.Arguments[1] == EXPECTED_PCD_WRITES[Found].Value;
    Found++;
  }
  if (Found != 3 || !InOrder) {
    Fail(Scenario.Name);
    Put("PCD writes recorded: ");
    const TRACE_KIND PcdWrite = TracePcdSet8;
    PutEntries(Trace, &PcdWrite);
    Put("; expected Set8(832, 7), Set8(831, 4), Set8(833, 1) in that order");
    EndLine();
  }
}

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

// The whole trace, once the parts above have been checked one by one.
VOID CheckOrder(const SCENARIO &Scenario, const LAUNCH &Run, const WORLD &World, BOOLEAN PayloadExpected) {
  ZeroBytes(&Expected, sizeof(Expected));
  for (const PCD_WRITE &Write : EXPECTED_PCD_WRITES) {
    Append(Expected, TracePcdSet8, Write.Token, Write.Value);
  }
  if (PayloadExpected) {
    Append(Expected, TracePreLaunch);
    Append(Expected, TraceRegionSet, 0, 0, World.Width, World.Height);
    Append(Expected, TraceRegionApply);
    Append(Expected, TraceRegionFinish);
    Append(Expected, TraceReadyToBoot, Run.CountAtStart + 1);
    Append(Expected, TracePayloadStart);
  }
  BOOLEAN Same = Trace.Count == Expected.Count && !Trace.Overflowed;
  for (UINTN Index = 0; Same && Index < Trace.Count; Index++) {
    Same = EntriesEqual(Trace.Entries[Index], Expected.Entries[Index]);
  }
  if (!Same) {
    Fail(Scenario.Name);
    Put("recorded in this order: ");
    PutEntries(Trace, nullptr);
    Put(Trace.Overflowed ? " (and more)" : "");
    Put("; expected: ");
    PutEntries(Expected, nullptr);
    EndLine();
  }
}

VOID CheckPayloadSaw(const SCENARIO &Scenario, const LAUNCH &Run, const TEST_VOLUME &Volume) {
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  if (Scenario.GiveOptions && (Seen.LoadOptions != Run.Options || Seen.LoadOptionsSize != Run.OptionsSize)) {
    Fail(Scenario.Name);
    Put("the payload saw load options at ");
    PutHex(reinterpret_cast<UINTN>(Seen.LoadOptions));
    Put(", ");
    PutDecimal(Seen.LoadOptionsSize);
    Put(" bytes; the loader was given ");
    PutHex(reinterpret_cast<UINTN>(Run.Options));
    Put(", ");
    PutDecimal(Run.OptionsSize);
    Put(" bytes and must pass on the same pointer and size");
    EndLine();
  }
  if (!Scenario.GiveOptions &&
      (Seen.LoadOptions != Run.FirmwareOptions || Seen.LoadOptionsSize != Run.FirmwareOptionsSize)) {
    Fail(Scenario.Name);
    Put("the payload saw load options at ");
    PutHex(reinterpret_cast<UINTN>(Seen.LoadOptions));
    Put(", ");
    PutDecimal(Seen.LoadOptionsSize);
    Put(" bytes; with a load-options size of 0 the loader must leave them as LoadImage set them (");
    PutHex(reinterpret_cast<UINTN>(Run.FirmwareOptions));
    Put(", ");
    PutDecimal(Run.FirmwareOptionsSize);
    Put(" bytes)");
    EndLine();
  }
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
    Put("; expected FvFile(FBB3F083-5787-45AF-BADC-664854100F20) alone");
    EndLine();
  }
}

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

VOID CheckRegisterStore(const SCENARIO &Scenario) {
  Put("FACT the platform register ");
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

VOID Account(const CHAR8 *Text) {
  Put("ACCOUNT ");
  Put(Text);
}

// The plain story of one launch, for the demo.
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
  Account("Status returned by the loader: ");
  PutStatus(Run.Status);
  EndLine();
}

VOID RunScenario(const SCENARIO &Scenario, const WORLD &World) {
  const UINTN FailuresBefore = Starter.Failures;
  Put("BEGIN ");
  Put(Scenario.Name);
  Put(": ");
  Put(Scenario.Summary);
  EndLine();

  const TEST_VOLUME &Volume = Scenario.FromNoPayloadVolume ? *World.NoPayload : *World.Launch;
  const BOOLEAN PayloadExpected = !Scenario.FromNoPayloadVolume;
  const EFI_STATUS ExpectedStatus =
      PayloadExpected ? Scenario.PayloadStatus : LoadImageStatusForPayload(Scenario, Volume);
  LAUNCH Run;
  ZeroBytes(&Run, sizeof(Run));
  if (Launch(Scenario, Volume, Run)) {
    if (!Scenario.GiveOptions) {
      Put("FACT LoadImage leaves an image from a volume with load options at ");
      PutOptions(Run.FirmwareOptions, Run.FirmwareOptionsSize);
      EndLine();
    }
    CheckStatus(Scenario, Run, ExpectedStatus,
                PayloadExpected ? "the payload's own status" : "LoadImage's status for the payload's path");
    CheckPcdWrites(Scenario);
    if (PayloadExpected && !Channel.Seen.Ran) {
      Fail(Scenario.Name);
      Put("the payload never ran");
      EndLine();
    } else if (PayloadExpected) {
      CheckPlatformCalls(Scenario, World);
      CheckPayloadSaw(Scenario, Run, Volume);
    } else if (Channel.Seen.Ran) {
      Fail(Scenario.Name);
      Put("a payload ran although the loader's volume does not hold one");
      EndLine();
    }
    if (Run.CountAfter != Run.CountAtStart + (PayloadExpected ? 1 : 0)) {
      Fail(Scenario.Name);
      Put("the ready-to-boot group was signalled ");
      PutDecimal(Run.CountAfter - Run.CountAtStart);
      Put(PayloadExpected ? " times in the launch; expected once" : " times although the payload could not be loaded");
      EndLine();
    }
    // Only when the parts above held does the whole order add anything.
    if (Starter.Failures == FailuresBefore) {
      CheckOrder(Scenario, Run, World, PayloadExpected);
    }
    if (Scenario.CheckRegister) {
      CheckRegisterStore(Scenario);
    }
    if (Scenario.PrintAccount) {
      PutAccount(Run, Volume, World);
    }
  }
  if (Run.Options != nullptr) {
    Starter.BootServices->FreePool(Run.Options);
  }
  if (Run.LoaderPath != nullptr) {
    Starter.BootServices->FreePool(Run.LoaderPath);
  }
  if (Starter.Failures == FailuresBefore) {
    Put("PASS ");
    Put(Scenario.Name);
    EndLine();
  }
}

}  // namespace

VOID RunScenarios(const TEST_VOLUME &Launch, const TEST_VOLUME &NoPayload) {
  WORLD World = {&Launch, &NoPayload, 0, 0};
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics = nullptr;
  if (EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                     reinterpret_cast<VOID **>(&Graphics)))) {
    Fail("setup");
    Put("OVMF has no graphics output here, so the screen-region hand-off cannot be checked");
    EndLine();
  } else {
    World.Width = Graphics->Mode->Info->HorizontalResolution;
    World.Height = Graphics->Mode->Info->VerticalResolution;
    Put("FACT graphics output: current mode ");
    PutDecimal(Graphics->Mode->Mode);
    Put(" of ");
    PutDecimal(Graphics->Mode->MaxMode);
    Put(", ");
    PutDecimal(World.Width);
    Put("x");
    PutDecimal(World.Height);
    EndLine();
  }
  for (const SCENARIO &Scenario : SCENARIOS) {
    RunScenario(Scenario, World);
  }
}
