// Simple file system and file protocols: reading whole files from a volume.
#pragma once

#include "Uefi/Status.h"

// Declares the calls needed to read a whole file. OpenVolume yields the root directory and Open on
// it yields a file; SetPosition to the end and then GetPosition give the size, and after a move
// back to 0 Read can fill a buffer. Each call takes the interface it was reached through as This.
struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The open mode for reading alone; it neither creates nor changes a file.
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;

// SetPosition to this value moves to the end of the file.
constexpr UINT64 EFI_FILE_POSITION_END = 0xFFFFFFFFFFFFFFFFULL;

using EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME = EFI_STATUS(EFIAPI *)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;

  static constexpr const EFI_GUID &Guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

using EFI_FILE_OPEN = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                            const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This);
using EFI_FILE_READ = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
using EFI_FILE_SET_POSITION = EFI_STATUS(EFIAPI *)(EFI_FILE_PROTOCOL *This, UINT64 Position);
using EFI_FILE_SERVICE = VOID *;  // a slot never called here

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  // Each handle from OpenVolume or Open, the root included, needs its own Close.
  EFI_FILE_CLOSE Close;
  // Typed as a plain pointer, it cannot be called without a cast, yet it still fills the eight
  // bytes that keep Read at 32.
  EFI_FILE_SERVICE Delete;
  // BufferSize is the buffer's capacity going in and the number of bytes read coming out; at the
  // end of a file it comes back as 0 with success.
  EFI_FILE_READ Read;
  EFI_FILE_SERVICE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_SERVICE GetInfo;
  EFI_FILE_SERVICE SetInfo;
  EFI_FILE_SERVICE Flush;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetPosition) == 48);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
