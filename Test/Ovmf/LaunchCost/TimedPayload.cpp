// CorvaneTimedPayload: the payload of the launch-cost flash image. Its
// first instructions read the time-stamp counter; then it reports, on
// QEMU's debug console, the boot option it runs from, the instructions
// from the boot manager's LoadImage of that option to its entry, where
// the boot manager's ready-to-boot signals fell (LaunchStamp.h) and how
// many came after the load. It clears the record and returns EFI_ABORTED,
// an error, so that the boot manager goes on with the next boot option.
#include "LaunchStamp.h"

#include "Common/DebugConsole.h"
#include "Uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI TimedPayloadMain(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable, UINT64 Entered);

// The entry: the counter into the third argument, the first two kept,
// then on to TimedPayloadMain with the caller's stack as it was.
__asm__(
    ".globl TimedPayloadEntry\n"
    "TimedPayloadEntry:\n"
    "\tmovq %rdx, %r9\n"
    "\tlfence\n"
    "\trdtsc\n"
    "\tlfence\n"
    "\tshlq $32, %rdx\n"
    "\torq %rax, %rdx\n"
    "\tmovq %rdx, %r8\n"
    "\tmovq %r9, %rdx\n"
    "\tjmp TimedPayloadMain\n");

namespace {

constexpr EFI_GUID GLOBAL_VARIABLE_GUID = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// How many instructions before Later the stamp was taken, or "none".
VOID PutStamp(UINT64 Stamp, UINT64 Later) {
  if (Stamp == 0) {
    Put("none");
  } else {
    PutDecimal(Later - Stamp);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TimedPayloadMain(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable, UINT64 Entered) {
  LAUNCH_STAMP_PROTOCOL *Record = nullptr;
  SystemTable->BootServices->LocateProtocol(&LAUNCH_STAMP_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Record));
  UINT16 BootCurrent = 0xFFFF;
  UINTN Size = sizeof(BootCurrent);
  SystemTable->RuntimeServices->GetVariable(u"BootCurrent", &GLOBAL_VARIABLE_GUID, nullptr, &Size, &BootCurrent);
  Put("LAUNCH boot=");
  PutHex(BootCurrent);
  if (Record == nullptr || Record->Loaded == 0) {
    Put(" no-stamp");
  } else {
    Put(" from-load=");
    PutDecimal(Entered - Record->Loaded);
    Put(" ready-to-boot-before-load=");
    PutStamp(Record->ReadyBefore, Record->Loaded);
    Put(" ready-to-boot-after-load=");
    PutStamp(Record->ReadyAfter, Entered);
    Put(" signals-after-load=");
    PutDecimal(Record->SignalsAfter);
    *Record = {};
  }
  EndLine();
  return EFI_ABORTED;
}
