// What the platform driver's TPM report uses of the TCG's EFI Protocol
// Specification (EFI_TCG2_PROTOCOL, the TCG 2 event log) and of the TPM 2.0
// Library Specification (TPM2_PCR_Read), written out from them. The layouts
// are the firmware's and the TPM's: each offset is asserted.
#pragma once

#include "Uefi/Status.h"

// 607F766C-7455-42BE-930B-E4D76DB2720F
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

struct EFI_TCG2_PROTOCOL;
using EFI_TCG2_GET_EVENT_LOG = EFI_STATUS(EFIAPI *)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT Format,
                                                    EFI_PHYSICAL_ADDRESS *Location, EFI_PHYSICAL_ADDRESS *LastEntry,
                                                    BOOLEAN *Truncated);
using EFI_TCG2_SUBMIT_COMMAND = EFI_STATUS(EFIAPI *)(EFI_TCG2_PROTOCOL *This, UINT32 InputSize, UINT8 *Input,
                                                     UINT32 OutputSize, UINT8 *Output);

// Only the entries the report calls are typed; the others keep their places.
struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  VOID *HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8);
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 24);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);

// The log's first entry, in the SHA-1 format of TCG 1.2 (TCG_PCR_EVENT):
// PCRIndex, EventType, a 20-byte digest, EventSize, then the event, which
// in a TCG 2 log is the "Spec ID Event03" header naming the digest sizes
// of every later entry (TCG_PCR_EVENT2: PCRIndex, EventType, a count of
// digests, each an algorithm and its digest, EventSize, the event).
constexpr UINTN TCG_PCR_EVENT_SIZE_OFFSET = 28;
constexpr UINTN TCG_PCR_EVENT_HEADER_SIZE = 32;
constexpr UINTN HEADER_ALGORITHM_COUNT_OFFSET = 24;   // within the log's header event, after signature,
                                                      // class, versions and UINTN size
constexpr UINTN HEADER_ALGORITHMS_OFFSET = 28;        // then {algorithm ID, digest size} pairs, 4 bytes each
constexpr UINTN TCG_PCR_EVENT2_DIGESTS_OFFSET = 12;   // after PCRIndex, EventType and the digest count

// TPM2_PCR_Read of one bank, big-endian on the wire: the command header
// (tag, size, code) and a TPML_PCR_SELECTION with one TPMS_PCR_SELECTION.
constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
constexpr UINT32 TPM_CC_PCR_READ = 0x0000017E;
constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
constexpr UINT32 TPM_RC_SUCCESS = 0;
constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN PCR_READ_COMMAND_SIZE = 20;  // header 10, count 4, hash 2, sizeofSelect 1, select 3
// The response: header (tag 2, size 4, code 4), pcrUpdateCounter 4, the
// selection read (count 4, then hash 2, sizeofSelect 1 and that many bytes
// of select), then a TPML_DIGEST: count 4 and TPM2B_DIGESTs (size 2, bytes).
constexpr UINTN PCR_READ_RESPONSE_CODE_OFFSET = 6;
constexpr UINTN PCR_READ_RESPONSE_SELECTION_OFFSET = 14;
constexpr UINTN PCR_READ_RESPONSE_SIZE_OF_SELECT_OFFSET = 20;  // with one selection
