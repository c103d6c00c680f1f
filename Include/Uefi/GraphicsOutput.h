// Graphics output protocol: only the current mode's geometry is read.
#pragma once

#include "Uefi/Status.h"

// Describes the firmware's graphics interface far enough to learn the screen size. A reader goes
// from the protocol through Mode to the state of the current mode, and from there through Info to
// the two resolutions. The static checks pin each offset on that path. The forward declaration
// lets the function pointer types name the protocol before it is defined.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// The fixed UINT32 base keeps the field at four bytes inside the mode record. Values count up from
// 0, so PixelFormatMax is 4 and serves as a bound, not as a format.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
};

// The masks have meaning only when PixelFormat is PixelBitMask.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

// Nine 4-byte fields with no padding, the four masks included, give the 36 bytes checked below.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // Counted in pixels, and it may exceed HorizontalResolution when rows are padded, so it is the
  // step from one row to the next.
  UINT32 PixelsPerScanLine;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

// Mode is the number of the current mode; valid numbers run from 0 to MaxMode - 1.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

using EFI_GRAPHICS_OUTPUT_QUERY_MODE = EFI_STATUS(EFIAPI *)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                                             UINTN *SizeOfInfo,
                                                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
using EFI_GRAPHICS_OUTPUT_SET_MODE = EFI_STATUS(EFIAPI *)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
// The Blt operation is never called here; its slot keeps the layout.
using EFI_GRAPHICS_OUTPUT_BLT = EFI_STATUS(EFIAPI *)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, VOID *BltBuffer,
                                                      UINT32 BltOperation, UINTN SourceX, UINTN SourceY,
                                                      UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                                      UINTN Height, UINTN Delta);

inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_BLT Blt;
  // Follows three 8-byte function pointers, hence offset 24. Blt has to keep its slot even though
  // it is not called, or this pointer would be read from the wrong place.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;

  static constexpr const EFI_GUID &Guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
