// The launch-cost run: the test payload launched through CorvaneLoader and
// launched directly by the starter, both from the same firmware volume, each
// timed with the processor's time-stamp counter many times in one boot.
// Three of the loader's platform effects are timed alone beside them, so
// that the report can say where a launch through the loader spends its time.
//
// Every sample goes to the report as it is taken; Tools/launch-cost.sh sums
// them up. This is a measurement, not a test: no time is ever judged. Only a
// launch that went wrong (an error status, a payload that did not run, the
// wrong image as its parent, other load options) stops the run, since its
// time would mean nothing.
#include "Starter/Starter.h"

#include "Common/DebugConsole.h"
#include "Uefi/EventGroups.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"

const CHAR8 STARTER_TITLE[] = "CorvaneLoader launch cost";

namespace {

constexpr UINTN WARM_UP_ROUNDS = 20;
constexpr UINTN TIMED_ROUNDS = 200;
constexpr UINTN CALIBRATION_MICROSECONDS = 100000;

constexpr UINT32 CPUID_HYPERVISOR_PRESENT = 1U << 31;  // leaf 1, ECX
constexpr UINT32 CPUID_INVARIANT_TSC = 1U << 8;        // leaf 0x80000007, EDX

CHAR16 LaunchOptions[] = u"corvane-test launch-cost";

EFI_DEVICE_PATH_PROTOCOL *LoaderPath;   // the loader's file in the launch volume
EFI_DEVICE_PATH_PROTOCOL *PayloadPath;  // the payload's file in the same volume

// rdtsc does not wait for earlier instructions: the fence before it lets
// the measured call finish first, the fence after it keeps the next one from
// starting before the counter is read.
UINT64 ReadTimeStamp() {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(Low), "=d"(High) : : "memory");
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID Cpuid(UINT32 Leaf, UINT32 Registers[4]) {
  __asm__ volatile("cpuid"
                   : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
                   : "a"(Leaf), "c"(0));
}

// Under QEMU's TCG the counter is emulated; the hypervisor's signature
// (leaf 0x40000000) tells which machine produced the numbers.
VOID PutProcessor() {
  UINT32 Registers[4];
  Cpuid(1, Registers);
  const BOOLEAN Hypervisor = (Registers[2] & CPUID_HYPERVISOR_PRESENT) != 0;
  Cpuid(0x80000000, Registers);
  BOOLEAN InvariantTsc = FALSE;
  if (Registers[0] >= 0x80000007) {
    Cpuid(0x80000007, Registers);
    InvariantTsc = (Registers[3] & CPUID_INVARIANT_TSC) != 0;
  }
  Put("CPU hypervisor=");
  if (Hypervisor) {
    Cpuid(0x40000000, Registers);
    const UINT32 Signature[3] = {Registers[1], Registers[2], Registers[3]};
    const CHAR8 *Bytes = reinterpret_cast<const CHAR8 *>(Signature);
    CHAR8 Text[13];
    for (UINTN Index = 0; Index < 12; Index++) {
      Text[Index] = Bytes[Index] >= 0x20 && Bytes[Index] < 0x7F ? Bytes[Index] : '.';
    }
    Text[12] = '\0';
    Put(Text);
  } else {
    Put("none");
  }
  Put(" invariant-tsc=");
  Put(InvariantTsc ? "yes" : "no");
  EndLine();
}

UINT64 TicksInStall() {
  const UINT64 Start = ReadTimeStamp();
  Starter.BootServices->Stall(CALIBRATION_MICROSECONDS);
  return ReadTimeStamp() - Start;
}

VOID PutClock() {
  Put("CLOCK ");
  PutDecimal(TicksInStall());
  Put(" ticks in Stall(");
  PutDecimal(CALIBRATION_MICROSECONDS);
  Put(")");
  EndLine();
}

// LoadImage, the load options, StartImage: what a starter does to launch an
// image. An application is unloaded by the firmware when it returns, so the
// next launch loads it anew. FALSE when the launch went wrong (reported).
BOOLEAN TimeLaunch(const CHAR8 *Name, EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN ThroughLoader, UINT64 *Ticks) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  ZeroBytes(&Channel.Seen, sizeof(Channel.Seen));
  ClearTrace();

  const UINT64 Start = ReadTimeStamp();
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = BootServices->LoadImage(FALSE, Starter.ImageHandle, Path, nullptr, 0, &Image);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded));
  }
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  if (!EFI_ERROR(Status)) {
    Loaded->LoadOptions = LaunchOptions;
    Loaded->LoadOptionsSize = sizeof(LaunchOptions);
    Status = BootServices->StartImage(Image, &ExitDataSize, &ExitData);
  } else if (Image != nullptr) {
    BootServices->UnloadImage(Image);
  }
  *Ticks = ReadTimeStamp() - Start;

  if (ExitData != nullptr) {
    BootServices->FreePool(ExitData);
  }
  const PAYLOAD_SEEN &Seen = Channel.Seen;
  const BOOLEAN RightImage = ThroughLoader ? Seen.ParentHandle == Image
                                           : Seen.ImageHandle == Image && Seen.ParentHandle == Starter.ImageHandle;
  if (Status != EFI_SUCCESS || !Seen.Ran || !RightImage || Seen.LoadOptions != LaunchOptions ||
      Seen.LoadOptionsSize != sizeof(LaunchOptions)) {
    Fail("launch-cost");
    Put("the ");
    Put(Name);
    Put(" launch returned ");
    PutStatus(Status);
    Put(Seen.Ran ? "" : ", the payload did not run");
    Put(Seen.Ran && !RightImage ? ", the payload's parent was not the image the starter loaded" : "");
    Put(Seen.Ran && Seen.LoadOptions != LaunchOptions ? ", the payload saw other load options" : "");
    EndLine();
    return FALSE;
  }
  return TRUE;
}

BOOLEAN TimeThroughLoader(UINT64 *Ticks) { return TimeLaunch("through-loader", LoaderPath, TRUE, Ticks); }

BOOLEAN TimeDirect(UINT64 *Ticks) { return TimeLaunch("direct", PayloadPath, FALSE, Ticks); }

// The loader's console preparation alone, on the same console.
BOOLEAN TimeConsole(UINT64 *Ticks) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Starter.SystemTable->ConOut;
  const UINT64 Start = ReadTimeStamp();
  ConOut->SetAttribute(ConOut, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK));
  ConOut->Reset(ConOut, FALSE);
  ConOut->ClearScreen(ConOut);
  *Ticks = ReadTimeStamp() - Start;
  return TRUE;
}

// The loader's pointer reset alone: the lookup and, when the platform has
// a pointer device, its reset with extended verification.
BOOLEAN TimePointer(UINT64 *Ticks) {
  const UINT64 Start = ReadTimeStamp();
  EFI_SIMPLE_POINTER_PROTOCOL *Pointer = nullptr;
  if (!EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<VOID **>(&Pointer)))) {
    Pointer->Reset(Pointer, TRUE);
  }
  *Ticks = ReadTimeStamp() - Start;
  return TRUE;
}

VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

// The loader's ready-to-boot signal alone: every member of the group
// (OVMF's own and the starter's) runs as it does in a launch.
BOOLEAN TimeReadyToBoot(UINT64 *Ticks) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  const UINT64 Start = ReadTimeStamp();
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                                        &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (!EFI_ERROR(Status)) {
    BootServices->SignalEvent(Event);
    BootServices->CloseEvent(Event);
  }
  *Ticks = ReadTimeStamp() - Start;
  if (EFI_ERROR(Status)) {
    Fail("launch-cost");
    Put("no event in the ready-to-boot group: ");
    PutStatus(Status);
    EndLine();
    return FALSE;
  }
  return TRUE;
}

struct MEASUREMENT {
  const CHAR8 *Name;
  BOOLEAN (*Time)(UINT64 *Ticks);
};

constexpr MEASUREMENT MEASUREMENTS[] = {
    {"through-loader", TimeThroughLoader},
    {"direct", TimeDirect},
    {"console", TimeConsole},
    {"ready-to-boot", TimeReadyToBoot},
    {"pointer", TimePointer},
};
constexpr UINTN MEASUREMENT_COUNT = sizeof(MEASUREMENTS) / sizeof(MEASUREMENTS[0]);

// One of each; round N starts with measurement N modulo their count, so
// each takes every place in the order equally often. Timed rounds are
// reported from 1 on.
BOOLEAN RunRound(UINTN Round, BOOLEAN Report) {
  for (UINTN Step = 0; Step < MEASUREMENT_COUNT; Step++) {
    const MEASUREMENT &Measurement = MEASUREMENTS[(Round + Step) % MEASUREMENT_COUNT];
    UINT64 Ticks = 0;
    if (!Measurement.Time(&Ticks)) {
      return FALSE;
    }
    if (Report) {
      Put("SAMPLE ");
      PutDecimal(Round - WARM_UP_ROUNDS + 1);
      Put(" ");
      Put(Measurement.Name);
      Put(" ");
      PutDecimal(Ticks);
      EndLine();
    }
  }
  return TRUE;
}

}  // namespace

VOID RunStarter(const TEST_VOLUME &Launch, const TEST_VOLUME &) {
  Put("BEGIN launch-cost: the payload through CorvaneLoader and directly, ");
  PutDecimal(WARM_UP_ROUNDS);
  Put(" warm-up and ");
  PutDecimal(TIMED_ROUNDS);
  Put(" timed rounds");
  EndLine();
  LoaderPath = FileInVolumePath(Launch.Path, Launch.LoaderFile);
  PayloadPath = FileInVolumePath(Launch.Path, TEST_PAYLOAD_FILE_GUID);
  if (LoaderPath == nullptr || PayloadPath == nullptr) {
    Fail("launch-cost");
    Put("no pool for the two device paths");
    EndLine();
  } else {
    Put("FACT through-loader launches ");
    PutPath(LoaderPath);
    Put(", direct launches ");
    PutPath(PayloadPath);
    EndLine();
    PutProcessor();
    VOID *Pointer = nullptr;
    Put("FACT simple pointer device: ");
    Put(EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr, &Pointer))
            ? "none (the loader's reset is a failed lookup)"
            : "present");
    EndLine();
    PutClock();
    Channel.PayloadStatus = EFI_SUCCESS;
    Channel.Quiet = TRUE;
    BOOLEAN Running = TRUE;
    for (UINTN Round = 0; Running && Round < WARM_UP_ROUNDS + TIMED_ROUNDS; Round++) {
      Running = RunRound(Round, Round >= WARM_UP_ROUNDS);
    }
    Channel.Quiet = FALSE;
    PutClock();
    if (Running) {
      Put("PASS launch-cost");
      EndLine();
    }
  }
  if (PayloadPath != nullptr) {
    Starter.BootServices->FreePool(PayloadPath);
  }
  if (LoaderPath != nullptr) {
    Starter.BootServices->FreePool(LoaderPath);
  }
}
