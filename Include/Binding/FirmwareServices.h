// Typed protocol lookups through the recorded boot-services table.
#pragma once

#include "Binding/LoaderGlobals.h"

// The first interface the firmware has for Guid, or null. One out-of-line
// lookup serves every protocol, which keeps each call site a single call.
VOID *LocateFirstInterface(const EFI_GUID *Guid);

template <typename PROTOCOL>
inline PROTOCOL *LocateInterface() {
  return static_cast<PROTOCOL *>(LocateFirstInterface(&PROTOCOL::Guid));
}

// The protocol's interface on one handle; the status is the firmware's.
template <typename PROTOCOL>
inline EFI_STATUS HandleInterface(EFI_HANDLE Handle, PROTOCOL **Interface) {
  return LoaderGlobals.BootServices->HandleProtocol(Handle, &PROTOCOL::Guid, reinterpret_cast<VOID **>(Interface));
}
