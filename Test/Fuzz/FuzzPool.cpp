#include "FuzzPool.h"

#include <cstdlib>
#include <map>

#include "Binding/LoaderGlobals.h"
#include "FuzzHarness.h"

// The library reaches the firmware through the loader's globals; in a fuzz
// target the harness is the module that owns them.
LOADER_GLOBALS LoaderGlobals;

namespace Fuzz {
namespace {

EFI_BOOT_SERVICES BootServices;
std::map<const VOID *, size_t> Held;
size_t Requests = 0;
bool PoolExhausted = false;

EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  FUZZ_CHECK(Type == EfiBootServicesData);
  FUZZ_CHECK(Buffer != nullptr);
  Requests++;
  if (PoolExhausted) {
    // The UEFI specification leaves Buffer undefined on failure: a caller
    // that uses it anyway faults on this non-canonical address.
    *Buffer = reinterpret_cast<VOID *>(0xAFAFAFAFAFAFAFAFull);
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  FUZZ_CHECK(*Buffer != nullptr);
  Held[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzFreePool(VOID *Buffer) {
  FUZZ_CHECK(Held.erase(Buffer) == 1);  // a double free or a foreign pointer
  std::free(Buffer);
  return EFI_SUCCESS;
}

}  // namespace

void BeginPoolRun(bool Exhausted) {
  FUZZ_CHECK(Held.empty());  // the last run left nothing behind
  BootServices.AllocatePool = FuzzAllocatePool;
  BootServices.FreePool = FuzzFreePool;
  LoaderGlobals = {};
  LoaderGlobals.BootServices = &BootServices;
  Requests = 0;
  PoolExhausted = Exhausted;
}

size_t PoolRequests() { return Requests; }

size_t OutstandingBuffers() { return Held.size(); }

size_t BufferSize(const VOID *Buffer) {
  auto Found = Held.find(Buffer);
  FUZZ_CHECK(Found != Held.end());
  return Found->second;
}

void Release(VOID *Buffer) { LoaderGlobals.BootServices->FreePool(Buffer); }

}  // namespace Fuzz
