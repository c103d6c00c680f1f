// The launch-cost run: the test payload launched through CorvaneLoader and
// launched directly by the starter, both from the same firmware volume, each
// timed with the processor's time-stamp counter many times in one boot.
// Beside them the parts of a launch through the loader are timed alone: the
// launch of an image with the loader's size and sections that returns at
// once (the loader's own launch), the loader's platform effects, its device
// path work, its lookups and its calls into the platform's services, so that
// the report can say where a launch through the loader spends its time and
// what is left for the loader's own code.
//
// Every sample goes to the report as it is taken; Tools/launch-cost.sh sums
// them up. This is a measurement, not a test: no time is ever judged. Only a
// launch that went wrong (an error status, a payload that did not run, the
// wrong image as its parent, other load options) stops the run, since its
// time would mean nothing.
#include "Starter/Starter.h"

#include "Binding/LoaderGlobals.h"
#include "Binding/Mmio.h"
#include "Common/DebugConsole.h"
#include "DevicePath/DevicePath.h"
#include "Platform/PlatformHooks.h"
#include "Uefi/EventGroups.h"
#include "Uefi/GraphicsOutput.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/SimplePointer.h"

const CHAR8 STARTER_TITLE[] = "CorvaneLoader launch cost";

// The loader's device path library allocates through these.
LOADER_GLOBALS LoaderGlobals;

namespace {

constexpr UINTN WARM_UP_ROUNDS = 20;
constexpr UINTN TIMED_ROUNDS = 200;
constexpr UINTN CALIBRATION_MICROSECONDS = 100000;

constexpr UINT32 CPUID_HYPERVISOR_PRESENT = 1U << 31;  // leaf 1, ECX
constexpr UINT32 CPUID_INVARIANT_TSC = 1U << 8;        // leaf 0x80000007, EDX

CHAR16 LaunchOptions[] = u"corvane-test launch-cost";

// The loader's stand-in (ReturnAtOnce.cpp), packed into the launch volume
// under this name by Test/Ovmf/CMakeLists.txt.
constexpr EFI_GUID STAND_IN_FILE_GUID = {0x9D3B6A54, 0x1C2E, 0x4F87, {0xB0, 0xA9, 0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x60}};

// The byte the loader stores to its platform register.
constexpr UINT8 REGISTER_VALUE = 0x55;

// The payload's file as the loader names it.
constexpr CHAR16 PAYLOAD_TEXT[] = u"FvFile(FBB3F083-5787-45af-BADC-664854100F20)";

EFI_DEVICE_PATH_PROTOCOL *VolumePath;   // the launch volume's (the firmware's)
EFI_DEVICE_PATH_PROTOCOL *LoaderPath;   // the loader's file in the launch volume
EFI_DEVICE_PATH_PROTOCOL *PayloadPath;  // the payload's file in the same volume
EFI_DEVICE_PATH_PROTOCOL *StandInPath;  // the stand-in's file in the same volume

// The services the loader calls, looked up once before the rounds; the
// hook, the screen region service and the PCD protocol are the starter's
// recording stand-ins, as in every launch through the loader here.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *TextToPath;
PCD_PROTOCOL *Pcd;
PRELAUNCH_HOOK_PROTOCOL *Hook;
SCREEN_REGION_PROTOCOL *Region;
EFI_GRAPHICS_OUTPUT_PROTOCOL *Graphics;  // null when the platform has none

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

// What the counter counts: the ticks across a loop of a known number of
// instructions, run with interrupts masked so that no handler runs inside
// it. Between the two counter reads run the fence, two moves, the loop
// count's move, two instructions per iteration and the fence before the
// second read: 2 * Iterations + 5. Under QEMU's -icount shift=0 the virtual
// clock advances one nanosecond per instruction and the counter follows
// it, so the ticks and the instructions differ by a constant only.
constexpr UINT64 LOOP_ITERATIONS[] = {1, 1000, 1000000};

UINT64 TicksInLoop(UINT64 Iterations) {
  UINT64 Flags;
  UINT32 StartLow;
  UINT32 StartHigh;
  UINT32 EndLow;
  UINT32 EndHigh;
  UINT64 Count = Iterations;
  __asm__ volatile(
      "pushfq\n\tpopq %[Flags]\n\tcli\n\t"
      "lfence\n\trdtsc\n\tlfence\n\t"
      "movl %%eax, %[StartLow]\n\tmovl %%edx, %[StartHigh]\n\t"
      "movq %[Iterations], %%rcx\n"
      "1:\n\tdecq %%rcx\n\tjnz 1b\n\t"
      "lfence\n\trdtsc\n\tlfence\n\t"
      "movl %%eax, %[EndLow]\n\tmovl %%edx, %[EndHigh]\n\t"
      "pushq %[Flags]\n\tpopfq"
      : [Flags] "=&r"(Flags), [StartLow] "=&r"(StartLow), [StartHigh] "=&r"(StartHigh), [EndLow] "=&r"(EndLow),
        [EndHigh] "=&r"(EndHigh)
      : [Iterations] "r"(Count)
      : "rax", "rcx", "rdx", "memory", "cc");
  const UINT64 Start = (static_cast<UINT64>(StartHigh) << 32) | StartLow;
  const UINT64 End = (static_cast<UINT64>(EndHigh) << 32) | EndLow;
  return End - Start;
}

VOID PutLoops() {
  for (const UINT64 Iterations : LOOP_ITERATIONS) {
    Put("LOOP ");
    PutDecimal(Iterations);
    Put(" iterations, ");
    PutDecimal(2 * Iterations + 5);
    Put(" instructions, ");
    PutDecimal(TicksInLoop(Iterations));
    Put(" ticks");
    EndLine();
  }
}

VOID PutClock() {
  Put("CLOCK ");
  PutDecimal(TicksInStall());
  Put(" ticks in Stall(");
  PutDecimal(CALIBRATION_MICROSECONDS);
  Put(")");
  EndLine();
}

// A FAIL line for a firmware call that went wrong; FALSE, for the caller to
// return.
BOOLEAN ReportFailure(const CHAR8 *What, EFI_STATUS Status) {
  Fail("launch-cost");
  Put(What);
  Put(": ");
  PutStatus(Status);
  EndLine();
  return FALSE;
}

enum class ROUTE {
  ThroughLoader,  // the loader starts the payload
  Direct,         // the payload itself
  StandIn,        // the loader's stand-in, which returns at once
};

// LoadImage, the load options, StartImage: what a starter does to launch an
// image. An application is unloaded by the firmware when it returns, so the
// next launch loads it anew. FALSE when the launch went wrong (reported).
BOOLEAN TimeLaunch(const CHAR8 *Name, EFI_DEVICE_PATH_PROTOCOL *Path, ROUTE Route, UINT64 *Ticks) {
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
  const BOOLEAN ShouldRun = Route != ROUTE::StandIn;
  const BOOLEAN RightImage = Route == ROUTE::ThroughLoader
                                 ? Seen.ParentHandle == Image
                                 : Seen.ImageHandle == Image && Seen.ParentHandle == Starter.ImageHandle;
  const BOOLEAN RightOptions = Seen.LoadOptions == LaunchOptions && Seen.LoadOptionsSize == sizeof(LaunchOptions);
  if (Status != EFI_SUCCESS || Seen.Ran != ShouldRun || (ShouldRun && (!RightImage || !RightOptions))) {
    Fail("launch-cost");
    Put("the ");
    Put(Name);
    Put(" launch returned ");
    PutStatus(Status);
    Put(ShouldRun && !Seen.Ran ? ", the payload did not run" : "");
    Put(!ShouldRun && Seen.Ran ? ", the payload ran" : "");
    Put(ShouldRun && Seen.Ran && !RightImage ? ", the payload's parent was not the image the starter loaded" : "");
    Put(ShouldRun && Seen.Ran && !RightOptions ? ", the payload saw other load options" : "");
    EndLine();
    return FALSE;
  }
  return TRUE;
}

BOOLEAN TimeThroughLoader(UINT64 *Ticks) {
  return TimeLaunch("through-loader", LoaderPath, ROUTE::ThroughLoader, Ticks);
}

BOOLEAN TimeDirect(UINT64 *Ticks) { return TimeLaunch("direct", PayloadPath, ROUTE::Direct, Ticks); }

// The launch of the loader's own image without anything the loader does.
BOOLEAN TimeLoaderImage(UINT64 *Ticks) { return TimeLaunch("loader-image", StandInPath, ROUTE::StandIn, Ticks); }

VOID FreeIfAny(VOID *Buffer) {
  if (Buffer != nullptr) {
    Starter.BootServices->FreePool(Buffer);
  }
}

// The loader's device path work alone: the firmware converts the payload's
// text, the loader's library joins the volume's path with it, both buffers
// are freed.
BOOLEAN TimeTextToPath(UINT64 *Ticks) {
  const UINT64 Start = ReadTimeStamp();
  EFI_DEVICE_PATH_PROTOCOL *Text = TextToPath->ConvertTextToDevicePath(PAYLOAD_TEXT);
  EFI_DEVICE_PATH_PROTOCOL *Full = JoinDevicePaths(VolumePath, Text);
  FreeIfAny(Text);
  FreeIfAny(Full);
  *Ticks = ReadTimeStamp() - Start;
  return TRUE;
}

// The loader's lookups alone but for the pointer's (timed with its reset):
// the device-path converter, the PCD protocol, the loaded image of its own
// image and the device path of its volume, the hook, the screen region
// service, graphics output, the payload's loaded image. The handle database
// finds a handle by walking its list, so the image lookups are made on a
// newly loaded stand-in, as young a handle as the loader's own; the load
// and the unload are not timed.
BOOLEAN TimeLookups(UINT64 *Ticks) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = BootServices->LoadImage(FALSE, Starter.ImageHandle, StandInPath, nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    return ReportFailure("the stand-in for the lookups did not load", Status);
  }
  VOID *Interface = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  const UINT64 Start = ReadTimeStamp();
  BootServices->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &Interface);
  BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &Interface);
  Status = BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded));
  if (!EFI_ERROR(Status)) {
    BootServices->HandleProtocol(Loaded->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface);
  }
  BootServices->LocateProtocol(&PRELAUNCH_HOOK_PROTOCOL_GUID, nullptr, &Interface);
  BootServices->LocateProtocol(&SCREEN_REGION_PROTOCOL_GUID, nullptr, &Interface);
  BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &Interface);
  BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  *Ticks = ReadTimeStamp() - Start;
  BootServices->UnloadImage(Image);
  return TRUE;
}

// The loader's calls into the platform's services alone: the three PCD
// writes, the pre-launch hook, the graphics mode read and the screen region
// set, applied and finished (the starter's stand-ins record each call).
BOOLEAN TimePlatformCalls(UINT64 *Ticks) {
  ClearTrace();
  const UINT64 Start = ReadTimeStamp();
  for (const PCD_WRITE &Write : EXPECTED_PCD_WRITES) {
    Pcd->Set8(Write.TokenNumber, Write.Value);
  }
  Hook->PreLaunch();
  if (Graphics != nullptr) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Graphics->Mode->Info;
    Region->SetRegion(0, 0, Info->HorizontalResolution, Info->VerticalResolution);
    Region->Apply();
    Region->Finish();
  }
  *Ticks = ReadTimeStamp() - Start;
  return TRUE;
}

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

// The loader's register store alone.
BOOLEAN TimeRegisterStore(UINT64 *Ticks) {
  const UINT64 Start = ReadTimeStamp();
  MmioWrite8(LOADER_MMIO_REGISTER, REGISTER_VALUE);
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
    return ReportFailure("no event in the ready-to-boot group", Status);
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
    {"register-store", TimeRegisterStore},
    {"console", TimeConsole},
    {"ready-to-boot", TimeReadyToBoot},
    {"pointer", TimePointer},
    {"loader-image", TimeLoaderImage},
    {"text-to-path", TimeTextToPath},
    {"lookups", TimeLookups},
    {"platform-calls", TimePlatformCalls},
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

// The services the loader calls, as it finds them; FALSE (reported) when
// the converter or a stand-in is missing. The pointer device and graphics
// output may be absent, as the loader allows.
BOOLEAN LocateServices() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  BootServices->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<VOID **>(&TextToPath));
  BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Pcd));
  BootServices->LocateProtocol(&PRELAUNCH_HOOK_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Hook));
  BootServices->LocateProtocol(&SCREEN_REGION_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Region));
  BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&Graphics));
  if (TextToPath == nullptr || Pcd == nullptr || Hook == nullptr || Region == nullptr) {
    Fail("launch-cost");
    Put("the device-path converter, the PCD protocol, the hook or the screen region service is missing");
    EndLine();
    return FALSE;
  }
  VOID *Pointer = nullptr;
  Put("FACT simple pointer device: ");
  Put(EFI_ERROR(BootServices->LocateProtocol(&EFI_SIMPLE_POINTER_PROTOCOL_GUID, nullptr, &Pointer))
          ? "none (the loader's reset is a failed lookup)"
          : "present");
  Put("; graphics output: ");
  Put(Graphics == nullptr ? "none (the loader makes no region calls)" : "present");
  EndLine();
  return TRUE;
}

// The device path work timed alone must build the path the direct launch
// loads, or it would time something else.
BOOLEAN TextToPathGivesPayloadPath() {
  EFI_DEVICE_PATH_PROTOCOL *Text = TextToPath->ConvertTextToDevicePath(PAYLOAD_TEXT);
  EFI_DEVICE_PATH_PROTOCOL *Full = JoinDevicePaths(VolumePath, Text);
  const UINTN Size = Full == nullptr ? 0 : PathSize(Full);
  const BOOLEAN Same = Size != 0 && Size == PathSize(PayloadPath) && BytesEqual(Full, PayloadPath, Size);
  FreeIfAny(Text);
  FreeIfAny(Full);
  if (!Same) {
    Fail("launch-cost");
    Put("the payload's text joined with the volume's path is not the direct launch's path");
    EndLine();
  }
  return Same;
}

BOOLEAN RegisterWritable() {
  Put("FACT the platform register ");
  const BOOLEAN Writable = PutMapping(LOADER_MMIO_REGISTER);
  EndLine();
  return Writable;
}

BOOLEAN RunRounds() {
  for (UINTN Round = 0; Round < WARM_UP_ROUNDS + TIMED_ROUNDS; Round++) {
    if (!RunRound(Round, Round >= WARM_UP_ROUNDS)) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

VOID RunStarter(const TEST_VOLUME &Launch, const TEST_VOLUME &) {
  Put("BEGIN launch-cost: the payload through CorvaneLoader and directly, and the parts of a launch, ");
  PutDecimal(WARM_UP_ROUNDS);
  Put(" warm-up and ");
  PutDecimal(TIMED_ROUNDS);
  Put(" timed rounds");
  EndLine();
  LoaderGlobals.SystemTable = Starter.SystemTable;
  LoaderGlobals.BootServices = Starter.BootServices;
  VolumePath = Launch.Path;
  LoaderPath = FileInVolumePath(Launch.Path, Launch.LoaderFile);
  PayloadPath = FileInVolumePath(Launch.Path, TEST_PAYLOAD_FILE_GUID);
  StandInPath = FileInVolumePath(Launch.Path, STAND_IN_FILE_GUID);
  if (LoaderPath == nullptr || PayloadPath == nullptr || StandInPath == nullptr) {
    Fail("launch-cost");
    Put("no pool for the three device paths");
    EndLine();
  } else if (!RegisterWritable()) {
    Fail("launch-cost");
    Put("the platform register is not writable, and every launch through the loader stores to it");
    EndLine();
  } else if (LocateServices() && TextToPathGivesPayloadPath()) {
    Put("FACT through-loader launches ");
    PutPath(LoaderPath);
    Put(", direct launches ");
    PutPath(PayloadPath);
    Put(", loader-image launches ");
    PutPath(StandInPath);
    EndLine();
    PutProcessor();
    PutClock();
    PutLoops();
    Channel.PayloadStatus = EFI_SUCCESS;
    Channel.Quiet = TRUE;
    const BOOLEAN Finished = RunRounds();
    Channel.Quiet = FALSE;
    PutClock();
    PutLoops();
    if (Finished) {
      Put("PASS launch-cost");
      EndLine();
    }
  }
  FreeIfAny(StandInPath);
  FreeIfAny(PayloadPath);
  FreeIfAny(LoaderPath);
}
