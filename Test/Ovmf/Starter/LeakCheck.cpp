// Nothing left behind: the full launch, many times over in one boot, must
// leave the firmware as it found it: the same number of pages of each
// memory type in the memory map and the same number of handles. The check
// itself is checked: launches that each keep one small pool buffer must
// show up in it.
//
// Pool memory shows in the map only when the pool takes or gives back
// whole pages, so a launch that leaks a little is seen only once its leaks
// outgrow what the pool holds free. Hence many launches, and the control
// with the same small leak per launch. The first launches of a boot let
// the firmware grow its pools to what a launch needs; they come before
// the first snapshot.
#include "Scenario.h"

#include "Common/DebugConsole.h"

#if !defined(CORVANE_LEAK_CHECK_LAUNCHES) || !defined(CORVANE_LEAK_CONTROL_LAUNCHES)
#error "CORVANE_LEAK_CHECK_LAUNCHES and CORVANE_LEAK_CONTROL_LAUNCHES (the launches of the leak check and of its control) are set by Test/Ovmf/CMakeLists.txt"
#endif

namespace {

constexpr UINTN LEAK_CHECK_LAUNCHES = CORVANE_LEAK_CHECK_LAUNCHES;
constexpr UINTN WARM_UP_LAUNCHES = 20;
// The control's buffers only add up, so a leak it sees over its launches
// the check sees over as many or more.
constexpr UINTN CONTROL_LAUNCHES = CORVANE_LEAK_CONTROL_LAUNCHES;
constexpr UINTN CONTROL_LEAK_SIZE = 24;
static_assert(LEAK_CHECK_LAUNCHES >= CONTROL_LAUNCHES, "the check must launch at least as often as its control");

constexpr SCENARIO NO_LEAKS = {"no-leaks",
                               "the full launch over and over leaves the memory map and the handles as they were",
                               FALSE, FALSE, TRUE, EFI_SUCCESS, FALSE, FALSE};
constexpr SCENARIO LEAK_SEEN = {"leak-seen", "the same check sees a leak of one 24-byte pool buffer per launch", FALSE,
                                FALSE, TRUE, EFI_SUCCESS, FALSE, FALSE};

constexpr const CHAR8 *TYPE_NAMES[TYPE_SLOTS] = {
    "Reserved",       "LoaderCode",   "LoaderData", "BootServicesCode", "BootServicesData", "RuntimeServicesCode",
    "RuntimeServicesData", "Conventional", "Unusable", "ACPIReclaim", "ACPIMemoryNVS", "MemoryMappedIO",
    "MemoryMappedIOPortSpace", "PalCode", "Persistent", "other types"};

}  // namespace

BOOLEAN AllocateMapBuffer(const CHAR8 *Scope, MAP_BUFFER &Buffer) {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Room for twice today's map: the allocation itself and the launches
    // may split descriptors.
    Buffer.Capacity = 2 * Size + 4096;
    Status = BootServices->AllocatePool(EfiBootServicesData, Buffer.Capacity, reinterpret_cast<VOID **>(&Buffer.Bytes));
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_DEVICE_ERROR;  // an empty memory map
  }
  if (EFI_ERROR(Status)) {
    Buffer.Bytes = nullptr;
    Fail(Scope);
    Put("no buffer for the memory map: ");
    PutStatus(Status);
    EndLine();
    return FALSE;
  }
  return TRUE;
}

BOOLEAN TakeSnapshot(const SCENARIO &Scenario, const MAP_BUFFER &Buffer, FIRMWARE_STATE &State) {
  ZeroBytes(&State, sizeof(State));
  UINTN Size = Buffer.Capacity;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = Starter.BootServices->GetMemoryMap(
      &Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.Bytes), &Key, &DescriptorSize, &Version);
  if (!EFI_ERROR(Status) && DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    Fail(Scenario.Name);
    Put("GetMemoryMap into the starter's buffer of ");
    PutDecimal(Buffer.Capacity);
    Put(" bytes gives ");
    PutStatus(Status);
    Put(", descriptor size ");
    PutDecimal(DescriptorSize);
    EndLine();
    return FALSE;
  }
  // Descriptors lie DescriptorSize apart, which may exceed the structure.
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Buffer.Bytes + Offset);
    const UINTN Slot = Descriptor->Type < EfiMaxMemoryType ? Descriptor->Type : EfiMaxMemoryType;
    State.Pages[Slot] += Descriptor->NumberOfPages;
  }
  return CountHandles(Scenario.Name, nullptr, &State.Handles);
}

BOOLEAN StatesEqual(const FIRMWARE_STATE &Before, const FIRMWARE_STATE &After) {
  return BytesEqual(&Before, &After, sizeof(FIRMWARE_STATE));
}

namespace {

VOID PutSigned(UINT64 Before, UINT64 After) {
  Put(After >= Before ? "+" : "-");
  PutDecimal(After >= Before ? After - Before : Before - After);
}

}  // namespace

VOID PutDelta(const FIRMWARE_STATE &Before, const FIRMWARE_STATE &After) {
  Put("pages");
  BOOLEAN Any = FALSE;
  for (UINTN Slot = 0; Slot < TYPE_SLOTS; Slot++) {
    if (Before.Pages[Slot] != After.Pages[Slot]) {
      Put(Any ? ", " : " ");
      Put(TYPE_NAMES[Slot]);
      Put(" ");
      PutSigned(Before.Pages[Slot], After.Pages[Slot]);
      Any = TRUE;
    }
  }
  Put(Any ? "" : " unchanged in every type");
  Put("; handles ");
  PutSigned(Before.Handles, After.Handles);
  Put(" (");
  PutDecimal(After.Handles);
  Put(")");
}

namespace {

// Count full launches, each checked as the full-launch scenario checks
// its one. When Kept is given, every launch leaves one pool buffer of
// CONTROL_LEAK_SIZE bytes on the list there (its first bytes point to the
// one kept before). FALSE at the first launch that went wrong (reported).
constexpr UINTN PROGRESS_EVERY = 250;

BOOLEAN RunLaunches(const SCENARIO &Scenario, const WORLD &World, UINTN Count, VOID **Kept) {
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINTN FailuresBefore = Starter.Failures;
    LAUNCH Run;
    ZeroBytes(&Run, sizeof(Run));
    if (Launch(Scenario, *World.Launch, Run)) {
      CheckLaunch(Scenario, Run, World, *World.Launch, Scenario.PayloadStatus);
    }
    EndLaunch(Run);
    VOID **Leak = nullptr;
    if (Kept != nullptr && !EFI_ERROR(Starter.BootServices->AllocatePool(EfiBootServicesData, CONTROL_LEAK_SIZE,
                                                                         reinterpret_cast<VOID **>(&Leak)))) {
      *Leak = *Kept;
      *Kept = Leak;
    }
    if (Kept != nullptr && Leak == nullptr) {
      Fail(Scenario.Name);
      Put("no pool for the buffer the control keeps");
      EndLine();
    }
    // A line now and then, so that a watcher sees the long run move.
    if ((Index + 1) % PROGRESS_EVERY == 0 && Index + 1 < Count) {
      Put("PROGRESS ");
      Put(Scenario.Name);
      Put(": ");
      PutDecimal(Index + 1);
      Put(" of ");
      PutDecimal(Count);
      Put(" launches");
      EndLine();
    }
    if (Starter.Failures != FailuresBefore) {
      Fail(Scenario.Name);
      Put("launch ");
      PutDecimal(Index + 1);
      Put(" of ");
      PutDecimal(Count);
      Put(" went wrong (above); the launches stopped there");
      EndLine();
      return FALSE;
    }
  }
  return TRUE;
}

VOID FreeKept(VOID *Kept) {
  while (Kept != nullptr) {
    VOID *Next = *static_cast<VOID **>(Kept);
    Starter.BootServices->FreePool(Kept);
    Kept = Next;
  }
}

// The launches between two snapshots and what changed. FALSE when the
// launches or a snapshot went wrong (reported).
BOOLEAN MeasureLaunches(const SCENARIO &Scenario, const WORLD &World, const MAP_BUFFER &Buffer, UINTN Count,
                        VOID **Kept, BOOLEAN *Unchanged) {
  FIRMWARE_STATE Before;
  FIRMWARE_STATE After;
  if (!TakeSnapshot(Scenario, Buffer, Before) || !RunLaunches(Scenario, World, Count, Kept) ||
      !TakeSnapshot(Scenario, Buffer, After)) {
    return FALSE;
  }
  *Unchanged = StatesEqual(Before, After);
  Put("FACT after ");
  PutDecimal(Count);
  Put(Kept != nullptr ? " launches, each keeping one pool buffer: " : " full launches: ");
  PutDelta(Before, After);
  EndLine();
  return TRUE;
}

}  // namespace

BOOLEAN CountHandles(const CHAR8 *Scope, const EFI_GUID *Protocol, UINTN *Count) {
  // A buffer size of 0 makes the firmware say how large a buffer it would
  // fill, without the pool that LocateHandleBuffer takes and gives back.
  UINTN Size = 0;
  const EFI_STATUS Status =
      Starter.BootServices->LocateHandle(Protocol == nullptr ? AllHandles : ByProtocol, Protocol, nullptr, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL || Status == EFI_NOT_FOUND) {
    *Count = Status == EFI_NOT_FOUND ? 0 : Size / sizeof(EFI_HANDLE);
    return TRUE;
  }
  Fail(Scope);
  Put("LocateHandle gives ");
  PutStatus(Status);
  Put(" when asked how many handles there are");
  EndLine();
  return FALSE;
}

VOID RunLeakCheck(const WORLD &World) {
  Channel.Quiet = TRUE;
  MAP_BUFFER Buffer = {nullptr, 0};
  UINTN FailuresBefore = BeginScenario(NO_LEAKS);
  Put("FACT ");
  PutDecimal(WARM_UP_LAUNCHES);
  Put(" warm-up launches, then ");
  PutDecimal(LEAK_CHECK_LAUNCHES);
  Put(" between the snapshots");
  EndLine();
  BOOLEAN Unchanged = FALSE;
  BOOLEAN Measured = AllocateMapBuffer(NO_LEAKS.Name, Buffer) && RunLaunches(NO_LEAKS, World, WARM_UP_LAUNCHES, nullptr) &&
                     MeasureLaunches(NO_LEAKS, World, Buffer, LEAK_CHECK_LAUNCHES, nullptr, &Unchanged);
  if (Measured && !Unchanged) {
    Fail(NO_LEAKS.Name);
    Put("the launches left the firmware's memory map or handles changed (FACT above)");
    EndLine();
  }
  EndScenario(NO_LEAKS, FailuresBefore);

  FailuresBefore = BeginScenario(LEAK_SEEN);
  if (Buffer.Bytes == nullptr) {
    Fail(LEAK_SEEN.Name);
    Put("no buffer for the memory map (above)");
    EndLine();
  } else {
    VOID *Kept = nullptr;
    Measured = MeasureLaunches(LEAK_SEEN, World, Buffer, CONTROL_LAUNCHES, &Kept, &Unchanged);
    FreeKept(Kept);
    if (Measured && Unchanged) {
      Fail(LEAK_SEEN.Name);
      Put("launches that each kept one ");
      PutDecimal(CONTROL_LEAK_SIZE);
      Put("-byte pool buffer left the memory map and handles as they were: the check cannot see such a leak");
      EndLine();
    }
    Starter.BootServices->FreePool(Buffer.Bytes);
  }
  EndScenario(LEAK_SEEN, FailuresBefore);
  Channel.Quiet = FALSE;
}
