#include "BootPool.h"

#include "Binding/LoaderGlobals.h"

// Words are read and written at any byte offset. Only the typedef form
// lowers the alignment; an alias declaration with the attribute keeps 8.
typedef UINT64 UNALIGNED_UINT64 __attribute__((aligned(1), may_alias));
static_assert(alignof(UNALIGNED_UINT64) == 1);

VOID *AllocateBootPool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(LoaderGlobals.BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateBootPoolCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = AllocateBootPool(Size);
  if (Buffer != nullptr && Size != 0) {
    CopyBytes(Buffer, Source, Size);
  }
  return Buffer;
}

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0) {
    return Destination;
  }
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  const UINTN ToAddress = reinterpret_cast<UINTN>(To);
  const UINTN FromAddress = reinterpret_cast<UINTN>(From);

  if (FromAddress >= ToAddress || FromAddress + (Length - 1) < ToAddress) {
    // A forward copy never overwrites a source byte before reading it when
    // the source lies above the destination or does not reach it.
    UINTN Words = Length / sizeof(UINT64);
    for (UINTN Index = 0; Index < Words; Index++) {
      reinterpret_cast<UNALIGNED_UINT64 *>(To)[Index] = reinterpret_cast<const UNALIGNED_UINT64 *>(From)[Index];
    }
    for (UINTN Index = Words * sizeof(UINT64); Index < Length; Index++) {
      To[Index] = From[Index];
    }
    return Destination;
  }

  // The source starts below an overlapping destination: copy from the top.
  for (UINTN Index = Length; Index > 0; Index--) {
    To[Index - 1] = From[Index - 1];
  }
  return Destination;
}
