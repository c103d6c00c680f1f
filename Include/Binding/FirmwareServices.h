// Typed protocol lookups through the recorded boot-services table.
#pragma once

#include "Binding/LoaderGlobals.h"

// The first interface the firmware has for the protocol, or null.
template <typename PROTOCOL>
inline PROTOCOL *LocateInterface() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(LoaderGlobals.BootServices->LocateProtocol(&PROTOCOL::Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<PROTOCOL *>(Interface);
}

// The protocol's interface on one handle; the status is the firmware's.
template <typename PROTOCOL>
inline EFI_STATUS HandleInterface(EFI_HANDLE Handle, PROTOCOL **Interface) {
  return LoaderGlobals.BootServices->HandleProtocol(Handle, &PROTOCOL::Guid, reinterpret_cast<VOID **>(Interface));
}
