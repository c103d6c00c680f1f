// EFI_STATUS and the status values of the UEFI specification (appendix D).
#pragma once

#include "Uefi/Types.h"

using EFI_STATUS = UINTN;

// The top bit of the 64-bit status is also its sign bit, which is why EFI_ERROR can test it with
// one signed comparison.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;

// Sets the error bit on a plain code: EncodeError(14) is 0x800000000000000E, the value of
// EFI_NOT_FOUND.
constexpr EFI_STATUS EncodeError(UINTN Code) { return EFI_ERROR_BIT | Code; }

// Warnings (top bit clear, non-zero) count as success everywhere.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return static_cast<INT64>(Status) < 0; }

// The one value that is neither an error nor a warning. Comparing with it for equality rejects
// warnings too, which EFI_ERROR does not.
constexpr EFI_STATUS EFI_SUCCESS = 0;

// The numbers are shared with the firmware, so they must not be renumbered.
constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The codes jump from 28 to 31 here; the gap has to stay, or this and the later values would
// shift.
constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);

// Warnings reuse small numbers without the error bit, so 2 is EFI_WARN_DELETE_FAILURE while
// EncodeError(2) is EFI_INVALID_PARAMETER. Compare the whole value, never the low bits alone.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;

// Two codes are checked against values written out in full, which catches a wrong error bit or a
// shifted code; the last check holds EFI_ERROR to its split between warnings and errors.
static_assert(EFI_UNSUPPORTED == 0x8000000000000003ULL);
static_assert(EFI_NOT_READY == 0x8000000000000006ULL);
static_assert(!EFI_ERROR(EFI_WARN_STALE_DATA) && EFI_ERROR(EFI_NOT_FOUND));
