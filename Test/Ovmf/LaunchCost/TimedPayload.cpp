// CorvaneTimedPayload: the payload of the launch-cost flash image. Its
// first instructions read the time-stamp counter; then it reports, on
// QEMU's debug console, the boot option it runs from, the instructions
// from the boot manager's LoadImage of that option and from the first
// ready-to-boot signal after it (LaunchStamp.h) to its entry, and how many
// ready-to-boot signals came in between (two through CorvaneLoader: the
// boot manager's and the loader's; one when the boot manager starts it
// directly). It clears the record and returns EFI_ABORTED, an error, so
// that the boot manager goes on with the next boot option.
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
    Put(" signals=");
    PutDecimal(Record->Signals);
    Put(" from-load=");
    PutDecimal(Entered - Record->Loaded);
    Put(" from-ready-to-boot=");
    if (Record->Ready == 0) {
      Put("none");
    } else {
      PutDecimal(Entered - Record->Ready);
    }
    Record->Loaded = 0;
    Record->Ready = 0;
    Record->Signals = 0;
  }
  EndLine();
  return EFI_ABORTED;
}
