// The firmware's TCG 2 event log (crypto-agile format, TCG PC Client
// Platform Firmware Profile): its entries, their SHA-256 digests, and the
// PCR values they replay to.
#pragma once

#include <string>
#include <vector>

#include "Sha256.h"

struct LOG_EVENT {
  UINT32 Pcr = 0;
  UINT32 Type = 0;
  bool HasSha256 = false;
  SHA256_DIGEST Sha256 = {};
  std::vector<UINT8> Data;
};

// Empty on success, with every entry after the log's header event in Events;
// otherwise where and why Log is not a TCG 2 event log.
std::string ParseEventLog(const std::vector<UINT8> &Log, std::vector<LOG_EVENT> &Events);

// The event type's name as the TCG writes it ("EV_EFI_ACTION"), or its
// number in hex.
std::string EventTypeName(UINT32 Type);

// What the event's data tells in one line: an action's text, a variable's
// name, an image's FvFile nodes or its device path's length, the signature
// of an EV_NO_ACTION event ("SP800-155 Event", "StartupLocality 3");
// empty for other types.
std::string EventSummary(const LOG_EVENT &Event);

// SHA-256 PCRs 0 to 23 replayed: each event but EV_NO_ACTION extends its
// PCR with its SHA-256 digest. Every PCR starts at zero but PCR 0 after a
// StartupLocality event (EV_NO_ACTION in PCR 0: "StartupLocality", its
// NUL and the locality byte) that comes before PCR 0's first extension:
// the TPM started from that locality, so PCR 0 starts with it in its last
// byte (00...03 for locality 3).
std::vector<SHA256_DIGEST> ReplaySha256(const std::vector<LOG_EVENT> &Events);

constexpr UINT32 EV_NO_ACTION = 0x00000003;
constexpr UINT32 EV_SEPARATOR = 0x00000004;
constexpr UINT32 EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
constexpr UINT32 EV_EFI_ACTION = 0x80000007;
