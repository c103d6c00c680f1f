// Recording stand-ins for the services the loader calls on the platform:
// the pre-launch hook, the screen region service, the PCD protocol, and the
// starter's own member of the ready-to-boot group. Each call is appended to
// one trace, so the order of everything the loader caused is kept.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Platform/Pcd.h"
#include "Platform/PlatformHooks.h"
#include "Uefi/EventGroups.h"

TRACE Trace;
SCENARIO_CHANNEL_PROTOCOL Channel;

namespace {

VOID EFIAPI RecordTrace(TRACE_KIND Kind, UINT64 Argument0, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3) {
  AppendTrace(Trace, Kind, Argument0, Argument1, Argument2, Argument3);
}

EFI_STATUS EFIAPI RecordPreLaunch() {
  RecordTrace(TracePreLaunch, 0, 0, 0, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionSet(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  RecordTrace(TraceRegionSet, X, Y, Width, Height);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionApply() {
  RecordTrace(TraceRegionApply, 0, 0, 0, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionFinish() {
  RecordTrace(TraceRegionFinish, 0, 0, 0, 0);
  return EFI_SUCCESS;
}

// Recorded only: nothing reaches the platform's PCD database.
EFI_STATUS EFIAPI RecordPcdSet8(UINTN TokenNumber, UINT8 Value) {
  RecordTrace(TracePcdSet8, TokenNumber, Value, 0, 0);
  return EFI_SUCCESS;
}

VOID EFIAPI CountReadyToBoot(EFI_EVENT, VOID *) {
  Channel.ReadyToBootCount++;
  RecordTrace(TraceReadyToBoot, Channel.ReadyToBootCount, 0, 0, 0);
}

PRELAUNCH_HOOK_PROTOCOL HookStandIn;
SCREEN_REGION_PROTOCOL RegionStandIn;
EFI_HANDLE StandInHandle;
EFI_EVENT ReadyToBootMember;

// The whole PCD protocol has 31 entries (the loader's header names the
// first 19). The stand-in is a copy of the platform's with Set8 replaced,
// so that any other caller that picks it up during the run still reaches
// the real database through the other entries.
constexpr UINTN PCD_PROTOCOL_ENTRIES = 31;
constexpr UINTN PCD_SET8_ENTRY = __builtin_offsetof(PCD_PROTOCOL, Set8) / sizeof(VOID *);
static_assert(PCD_SET8_ENTRY == 15);

VOID *PcdStandIn[PCD_PROTOCOL_ENTRIES];
VOID *PlatformPcd;           // the platform's interface, null when it has none
EFI_HANDLE PcdHandle;        // where the stand-in is installed
BOOLEAN PcdSwapped;          // the stand-in is in place

VOID *LocatePcd() {
  VOID *Interface = nullptr;
  Starter.BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &Interface);
  return Interface;
}

}  // namespace

VOID ClearTrace() { ZeroBytes(&Trace, sizeof(Trace)); }

VOID AppendTrace(TRACE &Into, TRACE_KIND Kind, UINT64 Argument0, UINT64 Argument1, UINT64 Argument2,
                 UINT64 Argument3) {
  if (Into.Count == TRACE_CAPACITY) {
    Into.Overflowed = TRUE;
    return;
  }
  TRACE_ENTRY &Entry = Into.Entries[Into.Count++];
  Entry.Kind = Kind;
  Entry.Arguments[0] = Argument0;
  Entry.Arguments[1] = Argument1;
  Entry.Arguments[2] = Argument2;
  Entry.Arguments[3] = Argument3;
}

EFI_STATUS InstallStandIns() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  HookStandIn.PreLaunch = RecordPreLaunch;
  RegionStandIn.SetRegion = RecordRegionSet;
  RegionStandIn.Apply = RecordRegionApply;
  RegionStandIn.Finish = RecordRegionFinish;
  Channel.Record = RecordTrace;

  EFI_STATUS Status =
      BootServices->InstallProtocolInterface(&StandInHandle, &PRELAUNCH_HOOK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &HookStandIn);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallProtocolInterface(&StandInHandle, &SCREEN_REGION_PROTOCOL_GUID,
                                                    EFI_NATIVE_INTERFACE, &RegionStandIn);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallProtocolInterface(&StandInHandle, &SCENARIO_CHANNEL_PROTOCOL_GUID,
                                                    EFI_NATIVE_INTERFACE, &Channel);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot, nullptr,
                                         &EFI_EVENT_GROUP_READY_TO_BOOT, &ReadyToBootMember);
  }
  return Status;
}

VOID RemoveStandIns() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  if (ReadyToBootMember != nullptr) {
    BootServices->CloseEvent(ReadyToBootMember);
  }
  BootServices->UninstallProtocolInterface(StandInHandle, &SCENARIO_CHANNEL_PROTOCOL_GUID, &Channel);
  BootServices->UninstallProtocolInterface(StandInHandle, &SCREEN_REGION_PROTOCOL_GUID, &RegionStandIn);
  BootServices->UninstallProtocolInterface(StandInHandle, &PRELAUNCH_HOOK_PROTOCOL_GUID, &HookStandIn);
}

EFI_STATUS SwapInPcdStandIn() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, &PCD_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  if (!EFI_ERROR(Status) && HandleCount > 0) {
    PcdHandle = Handles[0];
    BootServices->FreePool(Handles);
    Status = BootServices->HandleProtocol(PcdHandle, &PCD_PROTOCOL_GUID, &PlatformPcd);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    VOID *const *Entries = static_cast<VOID *const *>(PlatformPcd);
    for (UINTN Index = 0; Index < PCD_PROTOCOL_ENTRIES; Index++) {
      PcdStandIn[Index] = Entries[Index];
    }
    PcdStandIn[PCD_SET8_ENTRY] = reinterpret_cast<VOID *>(RecordPcdSet8);
    Status = BootServices->ReinstallProtocolInterface(PcdHandle, &PCD_PROTOCOL_GUID, PlatformPcd, PcdStandIn);
    Put("FACT the platform's PCD protocol ");
    PutHex(reinterpret_cast<UINTN>(PlatformPcd));
    Put(" is replaced for the run by the recording stand-in: ");
  } else {
    PcdStandIn[PCD_SET8_ENTRY] = reinterpret_cast<VOID *>(RecordPcdSet8);
    Status = BootServices->InstallProtocolInterface(&PcdHandle, &PCD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, PcdStandIn);
    Put("FACT the platform has no PCD protocol; the recording stand-in is installed alone: ");
  }
  PutStatus(Status);
  EndLine();
  PcdSwapped = !EFI_ERROR(Status);
  if (PcdSwapped && LocatePcd() != PcdStandIn) {
    Fail("setup");
    Put("LocateProtocol does not give the PCD stand-in after it was put in place");
    EndLine();
    return EFI_NOT_FOUND;
  }
  return Status;
}

VOID RestorePcd() {
  if (!PcdSwapped) {
    return;
  }
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  EFI_STATUS Status;
  if (PlatformPcd != nullptr) {
    Status = BootServices->ReinstallProtocolInterface(PcdHandle, &PCD_PROTOCOL_GUID, PcdStandIn, PlatformPcd);
  } else {
    Status = BootServices->UninstallProtocolInterface(PcdHandle, &PCD_PROTOCOL_GUID, PcdStandIn);
  }
  if (EFI_ERROR(Status) || LocatePcd() != PlatformPcd) {
    Fail("teardown");
    Put("the platform's PCD protocol was not put back: ");
    PutStatus(Status);
    EndLine();
    return;
  }
  Put("FACT the platform's PCD protocol is back in place");
  EndLine();
}
