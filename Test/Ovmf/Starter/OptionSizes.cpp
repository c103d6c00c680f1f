// Load options of every size class the 32-bit LoadOptionsSize holds: just
// below, at and just above 256 and 65,536 bytes, so that a size cut to 8
// or 16 bits shows. Each launch gives the loader a pool buffer of its own
// with a pattern that depends on its size; the payload must see the same
// pointer and size and read the same bytes there (OptionsHash).
#include "Scenario.h"

#include "Common/DebugConsole.h"

namespace {

constexpr UINT32 OPTION_SIZES[] = {255, 256, 257, 65535, 65536, 65537};

constexpr SCENARIO OPTION_SIZES_SCENARIO = {
    "option-sizes", "load options of 255, 256, 257, 65535, 65536 and 65537 bytes reach the payload whole", FALSE,
    FALSE, TRUE, EFI_SUCCESS, FALSE, FALSE};

// A pool buffer of Size bytes whose pattern differs from size to size.
UINT8 *MakePattern(UINT32 Size) {
  UINT8 *Bytes = nullptr;
  if (EFI_ERROR(Starter.BootServices->AllocatePool(EfiLoaderData, Size, reinterpret_cast<VOID **>(&Bytes)))) {
    return nullptr;
  }
  for (UINT32 Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<UINT8>((Index * 7 + Size + (Index >> 8)) & 0xFF);
  }
  return Bytes;
}

}  // namespace

VOID RunOptionSizes(const WORLD &World) {
  const SCENARIO &Scenario = OPTION_SIZES_SCENARIO;
  const UINTN FailuresBefore = BeginScenario(Scenario);
  Channel.Quiet = TRUE;
  for (const UINT32 Size : OPTION_SIZES) {
    LAUNCH Run;
    ZeroBytes(&Run, sizeof(Run));
    Run.Options = reinterpret_cast<CHAR16 *>(MakePattern(Size));
    Run.OptionsSize = Size;
    if (Run.Options == nullptr) {
      Fail(Scenario.Name);
      Put("no pool for load options of ");
      PutDecimal(Size);
      Put(" bytes");
      EndLine();
      continue;
    }
    // Taken before the launch: the bytes as given, whatever becomes of them.
    const UINT32 Given = OptionsHash(Run.Options, Size);
    const UINTN LaunchFailures = Starter.Failures;
    if (Launch(Scenario, *World.Launch, Run)) {
      CheckLaunch(Scenario, Run, World, *World.Launch, Scenario.PayloadStatus);
      if (Channel.Seen.Ran && Channel.Seen.LoadOptionsHash != Given) {
        Fail(Scenario.Name);
        Put("the payload read other bytes at its load options than the loader was given");
        EndLine();
      }
    }
    if (Starter.Failures != LaunchFailures) {
      Fail(Scenario.Name);
      Put("the launch above had load options of ");
      PutDecimal(Size);
      Put(" bytes");
      EndLine();
    }
    EndLaunch(Run);
  }
  Channel.Quiet = FALSE;
  EndScenario(Scenario, FailuresBefore);
}
