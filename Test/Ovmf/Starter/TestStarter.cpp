// Entry point of the OVMF test starters (\EFI\BOOT\BOOTX64.EFI on the ESP).
// Every report line goes to the debug console; the run ends with a DONE
// line and a shutdown, which ends QEMU with exit code 0.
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

namespace {

TEST_VOLUME LaunchVolume = {u"\\CorvaneTest\\Launch.fv", nullptr, 0, nullptr, nullptr, FALSE, {}, FALSE};
TEST_VOLUME NoPayloadVolume = {u"\\CorvaneTest\\NoPayload.fv", nullptr, 0, nullptr, nullptr, FALSE, {}, FALSE};

BOOLEAN InstallVolumes() {
  if (!InstallTestVolume(LaunchVolume) || !InstallTestVolume(NoPayloadVolume)) {
    return FALSE;
  }
  if (!LaunchVolume.HoldsPayload || NoPayloadVolume.HoldsPayload) {
    Fail("setup");
    Put("Launch.fv must hold the payload and NoPayload.fv must not");
    EndLine();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestStarterEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Starter.ImageHandle = ImageHandle;
  Starter.SystemTable = SystemTable;
  Starter.BootServices = SystemTable->BootServices;
  Put("STARTER ");
  Put(STARTER_TITLE);
  Put(", firmware revision ");
  PutHex(SystemTable->FirmwareRevision);
  Put(", UEFI revision ");
  PutHex(SystemTable->Hdr.Revision);
  EndLine();
  ReportSecureBootState();

  if (InstallVolumes()) {
    EFI_STATUS Status = InstallStandIns();
    if (!EFI_ERROR(Status)) {
      Status = SwapInPcdStandIn();
    }
    if (EFI_ERROR(Status)) {
      Fail("setup");
      Put("the recording stand-ins could not be installed: ");
      PutStatus(Status);
      EndLine();
    } else {
      RunStarter(LaunchVolume, NoPayloadVolume);
    }
    RestorePcd();
    RemoveStandIns();
  }

  Put("DONE failures=");
  PutDecimal(Starter.Failures);
  EndLine();
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
