// Recording stand-ins for the services the loader calls on the platform:
// the pre-launch hook, the screen region service, the PCD protocol, and the
// starter's own member of the ready-to-boot group. Each call is appended to
// one trace, so the order of everything the loader caused is kept.
//
// The stand-ins know the platform's interfaces by themselves, not through
// the loader's headers: their GUIDs are written out here, and each protocol
// is a raw array of 8-byte entries with the loader's entries at the byte
// offsets the platform defines and a trap in every other entry.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "EntryTable.h"

namespace {

constexpr EFI_GUID PCD_GUID = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
constexpr EFI_GUID PRELAUNCH_HOOK_GUID = {
    0x7C28DAA7, 0xAB8F, 0x4975, {0x8A, 0xD2, 0xF4, 0xBA, 0x2F, 0x12, 0xA3, 0xB0}};
constexpr EFI_GUID SCREEN_REGION_GUID = {
    0xEA52F05F, 0xEE81, 0x45B7, {0x80, 0x7A, 0xCE, 0xEF, 0xBE, 0x9B, 0xA6, 0xC2}};
constexpr EFI_GUID READY_TO_BOOT_GROUP = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

}  // namespace

// Fail has already counted the failure and begun the line, so this only adds the message and must
// end the line itself. The offset is in bytes, not an index: with 8-byte entries, the third entry
// is reported as byte 16.
VOID ReportTrapHit(const CHAR8 *Protocol, UINTN ByteOffset) {
  Fail("stand-in");
  Put("the ");
  Put(Protocol);
  Put(" stand-in's entry at byte ");
  PutDecimal(ByteOffset);
  Put(" was called; CorvaneLoader calls no such entry");
  EndLine();
}

// Shared by the recorders in this file. A launch calls ClearTrace first, so that its entries start
// at index 0.
TRACE Trace;
SCENARIO_CHANNEL_PROTOCOL Channel;
VOID (*ReadyToBootWatcher)();

namespace {

// The form other images reach through Channel.Record. It passes no caller, so Entry.Caller stays
// null and these entries can be compared with an expected trace.
VOID EFIAPI RecordTrace(TRACE_KIND Kind, UINT64 Argument0, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3) {
  AppendTrace(Trace, Kind, Argument0, Argument1, Argument2, Argument3);
}

EFI_STATUS EFIAPI RecordPreLaunch() {
  // The return address has to be taken here, in the recorder itself. Taken inside AppendTrace it
  // would point into the starter and no longer tell who called the service.
  AppendTrace(Trace, TracePreLaunch, 0, 0, 0, 0, __builtin_return_address(0));
  ReportImageProtection(__builtin_return_address(0));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionSet(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  AppendTrace(Trace, TraceRegionSet, X, Y, Width, Height, __builtin_return_address(0));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionApply() {
  AppendTrace(Trace, TraceRegionApply, 0, 0, 0, 0, __builtin_return_address(0));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordRegionFinish() {
  AppendTrace(Trace, TraceRegionFinish, 0, 0, 0, 0, __builtin_return_address(0));
  return EFI_SUCCESS;
}

// Recorded only: nothing reaches the platform's PCD database.
EFI_STATUS EFIAPI RecordPcdSet8(UINTN TokenNumber, UINT8 Value) {
  AppendTrace(Trace, TracePcdSet8, TokenNumber, Value, 0, 0, __builtin_return_address(0));
  return EFI_SUCCESS;
}

// The count goes up before it is recorded, so the first signal appears in the trace with argument
// 1. The watcher runs last and therefore finds this signal already in the trace.
VOID EFIAPI CountReadyToBoot(EFI_EVENT, VOID *) {
  Channel.ReadyToBootCount++;
  RecordTrace(TraceReadyToBoot, Channel.ReadyToBootCount, 0, 0, 0);
  if (ReadyToBootWatcher != nullptr) {
    ReadyToBootWatcher();
  }
}

// These tables have static storage because the firmware keeps the interface pointers it is given,
// so the tables must outlive every use of the protocols.
PRELAUNCH_HOOK_ENTRIES HookStandIn;
SCREEN_REGION_ENTRIES RegionStandIn;
// Null at first, which makes the first InstallProtocolInterface create a handle and store it here;
// the later installs then add to that same handle.
EFI_HANDLE StandInHandle;
EFI_EVENT ReadyToBootMember;

// Replaces the platform's PCD protocol for the run: only Set8 is live.
PCD_ENTRIES PcdStandIn;
VOID *PlatformPcd;           // the platform's interface, null when it has none
EFI_HANDLE PcdHandle;        // where the stand-in is installed
BOOLEAN PcdSwapped;          // the stand-in is in place

// The status is not needed: without such a protocol the result is null, which RestorePcd can
// compare directly with a null PlatformPcd.
VOID *LocatePcd() {
  VOID *Interface = nullptr;
  Starter.BootServices->LocateProtocol(&PCD_GUID, nullptr, &Interface);
  return Interface;
}

}  // namespace

// Resets the count, the overflow mark and the entries. Channel.ReadyToBootCount is separate and
// keeps its value.
VOID ClearTrace() { ZeroBytes(&Trace, sizeof(Trace)); }

VOID AppendTrace(TRACE &Into, TRACE_KIND Kind, UINT64 Argument0, UINT64 Argument1, UINT64 Argument2,
                 UINT64 Argument3, const VOID *Caller) {
  // With 32 entries stored, the 33rd call only sets Overflowed. The earliest entries are kept and
  // Count never passes the array's end.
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
  Entry.Caller = Caller;
}

// The tables and Channel.Record are filled in before anything is published, since a protocol can
// be called as soon as it can be located. The first error stops the remaining steps and is
// returned; what was installed by then stays until the caller runs RemoveStandIns, which
// TestStarterEntry does on failure too.
EFI_STATUS InstallStandIns() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  BuildPrelaunchHookEntries(HookStandIn, RecordPreLaunch);
  BuildScreenRegionEntries(RegionStandIn, RecordRegionSet, RecordRegionApply, RecordRegionFinish);
  Channel.Record = RecordTrace;

  EFI_STATUS Status =
      BootServices->InstallProtocolInterface(&StandInHandle, &PRELAUNCH_HOOK_GUID, EFI_NATIVE_INTERFACE, HookStandIn.Interface());
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallProtocolInterface(&StandInHandle, &SCREEN_REGION_GUID, EFI_NATIVE_INTERFACE,
                                                    RegionStandIn.Interface());
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallProtocolInterface(&StandInHandle, &SCENARIO_CHANNEL_PROTOCOL_GUID,
                                                    EFI_NATIVE_INTERFACE, &Channel);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot, nullptr,
                                         &READY_TO_BOOT_GROUP, &ReadyToBootMember);
  }
  return Status;
}

// The event is closed first, so that no signal reaches CountReadyToBoot while the protocols are
// being taken away. The statuses are ignored, because after a partial install some of these
// protocols were never there.
VOID RemoveStandIns() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  if (ReadyToBootMember != nullptr) {
    BootServices->CloseEvent(ReadyToBootMember);
  }
  BootServices->UninstallProtocolInterface(StandInHandle, &SCENARIO_CHANNEL_PROTOCOL_GUID, &Channel);
  BootServices->UninstallProtocolInterface(StandInHandle, &SCREEN_REGION_GUID, RegionStandIn.Interface());
  BootServices->UninstallProtocolInterface(StandInHandle, &PRELAUNCH_HOOK_GUID, HookStandIn.Interface());
}

EFI_STATUS SwapInPcdStandIn() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  BuildPcdEntries(PcdStandIn, RecordPcdSet8);
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, &PCD_GUID, nullptr, &HandleCount, &Handles);
  if (!EFI_ERROR(Status) && HandleCount > 0) {
    // The handle is copied out before the buffer is freed; RestorePcd needs it later.
    PcdHandle = Handles[0];
    BootServices->FreePool(Handles);
    // The platform's interface is needed twice: now as the old interface that the reinstall
    // replaces, and later as the one RestorePcd puts back.
    Status = BootServices->HandleProtocol(PcdHandle, &PCD_GUID, &PlatformPcd);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = BootServices->ReinstallProtocolInterface(PcdHandle, &PCD_GUID, PlatformPcd, PcdStandIn.Interface());
    Put("FACT the platform's PCD protocol ");
    PutHex(reinterpret_cast<UINTN>(PlatformPcd));
    Put(" is replaced for the run by the recording stand-in: ");
  } else {
    Status = BootServices->InstallProtocolInterface(&PcdHandle, &PCD_GUID, EFI_NATIVE_INTERFACE, PcdStandIn.Interface());
    Put("FACT the platform has no PCD protocol; the recording stand-in is installed alone: ");
  }
  PutStatus(Status);
  EndLine();
  // Set before the check below, so that RestorePcd still undoes the swap when the check fails.
  PcdSwapped = !EFI_ERROR(Status);
  if (PcdSwapped && LocatePcd() != PcdStandIn.Interface()) {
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
  // Cleared before the attempt, so a second call does nothing even after a failure. The payload
  // starter relies on this: it restores from its ready-to-boot watcher, and TestStarterEntry calls
  // again at the end.
  PcdSwapped = FALSE;
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  EFI_STATUS Status;
  if (PlatformPcd != nullptr) {
    Status = BootServices->ReinstallProtocolInterface(PcdHandle, &PCD_GUID, PcdStandIn.Interface(), PlatformPcd);
  } else {
    Status = BootServices->UninstallProtocolInterface(PcdHandle, &PCD_GUID, PcdStandIn.Interface());
  }
  // Works for both cases: the lookup must give the platform's interface again, or null when there
  // was none.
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
