// The scenarios: one launch of CorvaneLoader each, from a test volume, with
// the loader's load options and the payload's status chosen per scenario
// (and, in one, the payload refused by the firmware's image verification);
// then the leak check's many launches (LeakCheck.cpp).
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"

namespace {

// Runs a table of launches one after another and reports each between a BEGIN line and, if nothing
// failed, a PASS line. RunStarter takes the screen size for the checks, installs the console and
// pointer recorders and hands each row to RunScenario, which settles the expected status, launches
// the loader, has the result checked and undoes its own changes. Launch and EndLaunch work as a
// pair on one LAUNCH record. The verdict rests on the failure count shared through Starter, and
// Channel carries the payload's status into a launch.
constexpr SCENARIO SCENARIOS[] = {
    {"full-launch", "load options given, the payload returns EFI_SUCCESS", FALSE, FALSE, TRUE, EFI_SUCCESS, FALSE,
     TRUE},
    {"no-load-options", "load-options size 0 with a pointer set", FALSE, FALSE, FALSE, EFI_SUCCESS, FALSE, FALSE},
    {"payload-warning", "the payload returns a warning", FALSE, FALSE, TRUE, EFI_WARN_STALE_DATA, FALSE, FALSE},
    {"payload-error", "the payload returns an error", FALSE, FALSE, TRUE, EFI_ABORTED, FALSE, FALSE},
    {"no-payload-volume", "the loader's volume does not hold the payload", TRUE, FALSE, TRUE, EFI_SUCCESS, FALSE,
     FALSE},
    {"register-write", "the platform register store does not fault", FALSE, FALSE, TRUE, EFI_SUCCESS, TRUE, FALSE},
    {"payload-refused", "the firmware's image verification refuses the payload with EFI_SECURITY_VIOLATION", FALSE,
     TRUE, TRUE, EFI_SUCCESS, FALSE, FALSE},
};

// A pool copy of "corvane-test scenario=<Name>" as UCS-2.
CHAR16 *MakeOptions(const CHAR8 *Name, UINT32 *Size) {
  constexpr CHAR8 PREFIX[] = "corvane-test scenario=";
  UINTN Length = 0;
  while (Name[Length] != '\0') {
    Length++;
  }
  // Counted in UCS-2 units: the prefix without its terminator, the name, and one closing zero. For
  // "full-launch" that is 22 + 11 + 1 = 34 units, so *Size becomes 68 bytes, terminator included.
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

}  // namespace

VOID (*LoaderStarting)(EFI_HANDLE Loader, const EFI_LOADED_IMAGE_PROTOCOL &Image);

BOOLEAN Launch(const SCENARIO &Scenario, const TEST_VOLUME &Volume, LAUNCH &Run) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  // Options set by the caller, as RunOptionSizes does, keep their buffer and size. A null pointer
  // asks for the default text.
  if (Run.Options == nullptr) {
    Run.Options = MakeOptions(Scenario.Name, &Run.OptionsSize);
  }
  if (Run.Options == nullptr) {
    Fail(Scenario.Name);
    Put("no pool for the load options");
    EndLine();
    return FALSE;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoaderImage = LoadLoader(Volume, Scenario.Name, Run);
  if (LoaderImage == nullptr) {
    return FALSE;
  }
  // Saved before the fields are overwritten below, because RunScenario reports them when the
  // scenario gives no options.
  Run.FirmwareOptions = LoaderImage->LoadOptions;
  Run.FirmwareOptionsSize = LoaderImage->LoadOptionsSize;
  // Only the size drops to 0; the pointer stays set, so the loader meets a non-null pointer with
  // nothing behind it to read. EndLaunch goes by the pointer and still frees the buffer.
  if (!Scenario.GiveOptions) {
    Run.OptionsSize = 0;
  }
  LoaderImage->LoadOptions = Run.Options;
  LoaderImage->LoadOptionsSize = Run.OptionsSize;

  // Reset after the load and before the hook and the start, so that an earlier launch's
  // observations cannot be taken for this one's.
  Channel.PayloadStatus = Scenario.PayloadStatus;
  ZeroBytes(&Channel.Seen, sizeof(Channel.Seen));
  ClearTrace();
  if (LoaderStarting != nullptr) {
    LoaderStarting(Run.LoaderHandle, *LoaderImage);
  }
  // Read after the hook, so the difference to CountAfter covers just the time inside StartImage.
  Run.CountAtStart = Channel.ReadyToBootCount;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Run.Status = BootServices->StartImage(Run.LoaderHandle, &ExitDataSize, &ExitData);
  Run.CountAfter = Channel.ReadyToBootCount;
  // UEFI leaves it to the caller of StartImage to free any exit data.
  if (ExitData != nullptr) {
    BootServices->FreePool(ExitData);
  }
  // TRUE even when Run.Status is an error: judging that status is left to CheckLaunch.
  return TRUE;
}

// Accepts a record from a failed launch, since null pointers are skipped, and a repeated call,
// since freed pointers are cleared.
VOID EndLaunch(LAUNCH &Run) {
  if (Run.Options != nullptr) {
    Starter.BootServices->FreePool(Run.Options);
    Run.Options = nullptr;
  }
  if (Run.LoaderPath != nullptr) {
    Starter.BootServices->FreePool(Run.LoaderPath);
    Run.LoaderPath = nullptr;
  }
}

UINTN BeginScenario(const SCENARIO &Scenario) {
  Put("BEGIN ");
  Put(Scenario.Name);
  Put(": ");
  Put(Scenario.Summary);
  EndLine();
  return Starter.Failures;
}

VOID EndScenario(const SCENARIO &Scenario, UINTN FailuresBefore) {
  if (Starter.Failures == FailuresBefore) {
    Put("PASS ");
    Put(Scenario.Name);
    EndLine();
  }
}

namespace {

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
  // A successful load means the volume is unfit for this scenario, so the image is unloaded and a
  // failure recorded.
  if (!EFI_ERROR(Status)) {
    Starter.BootServices->UnloadImage(Payload);
    Fail(Scenario.Name);
    Put("LoadImage finds the payload in the volume meant to lack it");
    EndLine();
  }
  return Status;
}

VOID RunScenario(const SCENARIO &Scenario, const WORLD &World) {
  const UINTN FailuresBefore = BeginScenario(Scenario);
  const TEST_VOLUME &Volume = Scenario.FromNoPayloadVolume ? *World.NoPayload : *World.Launch;
  // The loader should hand back the payload's own status, unless no payload gets to run; the two
  // branches below cover those cases.
  EFI_STATUS ExpectedStatus = Scenario.PayloadStatus;
  if (Scenario.FromNoPayloadVolume) {
    ExpectedStatus = LoadImageStatusForPayload(Scenario, Volume);
  } else if (Scenario.RefusePayload) {
    ExpectedStatus = EFI_SECURITY_VIOLATION;
  }
  LAUNCH Run;
  // EndLaunch reads Run even when Launch was skipped, and Launch takes a non-null Options as the
  // caller's.
  ZeroBytes(&Run, sizeof(Run));
  // The account tells the register byte; the other scenarios keep the
  // firmware's own mapping of the register, which register-write examines.
  // Without the page the store goes unseen, and the launch would pass
  // whatever the loader wrote there.
  if (Scenario.PrintAccount && !MapRegisterPage()) {
    // The launch still goes ahead, but this failure withholds the PASS line.
    Fail(Scenario.Name);
    Put("the platform register's page cannot be mapped to memory here (FACT above), so the loader's store of "
        "0x55 cannot be read back");
    EndLine();
  }
  const BOOLEAN Ready = !Scenario.RefusePayload || BeginRefusal(Scenario, Volume);
  if (Ready && Launch(Scenario, Volume, Run)) {
    if (!Scenario.GiveOptions) {
      Put("FACT LoadImage leaves an image from a volume with load options at ");
      PutOptions(Run.FirmwareOptions, Run.FirmwareOptionsSize);
      EndLine();
    }
    CheckLaunch(Scenario, Run, World, Volume, ExpectedStatus);
    if (Scenario.CheckRegister) {
      CheckRegisterStore(Scenario);
    }
    if (Scenario.PrintAccount) {
      PutAccount(Run, Volume, World);
    }
  }
  UnmapRegisterPage();
  // Due even when BeginRefusal gave FALSE, since it may already have swapped the function. It
  // comes before EndScenario so that its failures count here.
  if (Scenario.RefusePayload) {
    EndRefusal(Scenario);
  }
  EndLaunch(Run);
  EndScenario(Scenario, FailuresBefore);
}

}  // namespace

const CHAR8 STARTER_TITLE[] = "CorvaneLoader scenarios";

VOID RunStarter(const TEST_VOLUME &Launch, const TEST_VOLUME &NoPayload) {
  WORLD World = {&Launch, &NoPayload, 0, 0};
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics = nullptr;
  // Without graphics output the size stays 0 by 0 and the scenarios still run.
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
  // Must come before the first launch, and it also sets PointerRecorded for the test below.
  RecordPreparation();
  if (!PointerRecorded) {
    Fail("setup");
    Put("OVMF has no pointer device here, so the loader's reset of it cannot be checked");
    EndLine();
  }
  for (const SCENARIO &Scenario : SCENARIOS) {
    RunScenario(Scenario, World);
  }
  RunOptionSizes(World);
  RunWideStride(World);
  RunLeakCheck(World);
  RunLoaderFaults(World);
  // Comes last, because the runs above launch the loader too and need the recorders in place.
  RestorePreparation();
}
