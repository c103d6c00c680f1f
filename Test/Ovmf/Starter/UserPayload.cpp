// The payload starter (Tools/demo.sh --payload): CorvaneLoader launched once
// from the launch volume, whose payload file is an EFI application nobody
// here wrote, with the bytes of \CorvaneTest\LoadOptions.bin, as they stand,
// as the loader's load options.
//
// The starter cannot look inside such a payload. Its member of the
// ready-to-boot group runs after the loader has handed over the options and
// just before the loader's StartImage; there it finds the payload (the image
// whose parent is the loader) and reports what it received. Everything the
// account needs is reported at that moment, since a payload that is an
// operating system never comes back.
#include "Scenario.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"

const CHAR8 STARTER_TITLE[] = "CorvaneLoader with a payload of your own";

namespace {

constexpr CHAR16 OPTIONS_FILE[] = u"\\CorvaneTest\\LoadOptions.bin";
constexpr UINTN PAGE_SIZE = 4096;

LAUNCH Run;
BOOLEAN Reported;

// The payload: the image whose parent is the loader.
BOOLEAN IsLoadedByLoader(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *) {
  return Image.ParentHandle == Run.LoaderHandle;
}

// The first ready-to-boot signal of the launch: the loader's own.
VOID ReportBeforeStart() {
  if (Reported) {
    return;
  }
  Reported = TRUE;
  // The payload starts with the firmware's own console, pointer device,
  // register mapping and PCD protocol.
  UnmapRegisterPage();
  RestorePreparation();
  RestorePcd();
  PutPayloadStartAccount(Run, FindLoadedImage(IsLoadedByLoader, nullptr));
  Put("PAYLOAD-START");
  EndLine();
}

// The load options file as it stands, in pages the caller frees; no file
// means no options (size 0).
BOOLEAN ReadOptions(VOID **Pages, UINTN *Size) {
  const EFI_STATUS Status = ReadEspFile(OPTIONS_FILE, Pages, Size);
  if (Status == EFI_NOT_FOUND) {
    *Pages = nullptr;
    *Size = 0;
    return TRUE;
  }
  if (!EFI_ERROR(Status) && *Size > 0xFFFFFFFF) {
    Starter.BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(*Pages), (*Size + PAGE_SIZE - 1) / PAGE_SIZE);
    Fail("setup");
    PutText16(OPTIONS_FILE);
    Put(" is larger than load options can be (4 GiB - 1 bytes)");
    EndLine();
    return FALSE;
  }
  if (EFI_ERROR(Status)) {
    Fail("setup");
    PutText16(OPTIONS_FILE);
    Put(" could not be read: ");
    PutStatus(Status);
    EndLine();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

VOID RunStarter(const TEST_VOLUME &Launch, const TEST_VOLUME &) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  VOID *OptionsPages = nullptr;
  UINTN OptionsSize = 0;
  if (!ReadOptions(&OptionsPages, &OptionsSize)) {
    return;
  }
  Run.Options = static_cast<CHAR16 *>(OptionsPages);
  Run.OptionsSize = static_cast<UINT32>(OptionsSize);
  EFI_LOADED_IMAGE_PROTOCOL *LoaderImage = LoadLoader(Launch, "launch", Run);
  if (LoaderImage != nullptr) {
    LoaderImage->LoadOptions = Run.Options;
    LoaderImage->LoadOptionsSize = Run.OptionsSize;
    ClearTrace();
    RecordPreparation();
    MapRegisterPage();
    ReadyToBootWatcher = ReportBeforeStart;
    Put("LAUNCH CorvaneLoader");
    EndLine();
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
    Run.Status = BootServices->StartImage(Run.LoaderHandle, &ExitDataSize, &ExitData);
    ReadyToBootWatcher = nullptr;
    UnmapRegisterPage();
    RestorePreparation();
    if (ExitData != nullptr) {
      BootServices->FreePool(ExitData);
    }
    PutReturnAccount(Run, Reported);
    Put("RETURNED ");
    PutStatus(Run.Status);
    EndLine();
  }
  if (Run.LoaderPath != nullptr) {
    BootServices->FreePool(Run.LoaderPath);
  }
  if (OptionsPages != nullptr) {
    BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(OptionsPages), (OptionsSize + PAGE_SIZE - 1) / PAGE_SIZE);
  }
}
