#include "EventLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ByteFields.h"
#include "GuidText.h"

namespace {

constexpr UINTN PCR_EVENT_HEADER_SIZE = 32;  // TCG_PCR_EVENT: PCR, type, SHA-1 digest, size
constexpr char HEADER_SIGNATURE[] = "Spec ID Event03";
constexpr UINTN HEADER_ALGORITHM_COUNT = 24;
constexpr UINTN HEADER_ALGORITHMS = 28;
constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
constexpr UINTN PCR_COUNT = 24;
// The signature an EV_NO_ACTION event's data begins with, NUL included.
constexpr UINTN NO_ACTION_SIGNATURE_SIZE = 16;
constexpr char STARTUP_LOCALITY[] = "StartupLocality";
static_assert(sizeof(STARTUP_LOCALITY) == NO_ACTION_SIGNATURE_SIZE);

struct TYPE_NAME {
  UINT32 Type;
  const char *Name;
};
constexpr TYPE_NAME TYPE_NAMES[] = {
    {0x0, "EV_PREBOOT_CERT"},
    {0x1, "EV_POST_CODE"},
    {0x3, "EV_NO_ACTION"},
    {0x4, "EV_SEPARATOR"},
    {0x5, "EV_ACTION"},
    {0x6, "EV_EVENT_TAG"},
    {0x7, "EV_S_CRTM_CONTENTS"},
    {0x8, "EV_S_CRTM_VERSION"},
    {0x9, "EV_CPU_MICROCODE"},
    {0xA, "EV_PLATFORM_CONFIG_FLAGS"},
    {0xB, "EV_TABLE_OF_DEVICES"},
    {0xC, "EV_COMPACT_HASH"},
    {0xD, "EV_IPL"},
    {0xE, "EV_IPL_PARTITION_DATA"},
    {0xF, "EV_NONHOST_CODE"},
    {0x10, "EV_NONHOST_CONFIG"},
    {0x11, "EV_NONHOST_INFO"},
    {0x12, "EV_OMIT_BOOT_DEVICE_EVENTS"},
    {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {0x80000002, "EV_EFI_VARIABLE_BOOT"},
    {EV_EFI_BOOT_SERVICES_APPLICATION, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {0x80000006, "EV_EFI_GPT_EVENT"},
    {EV_EFI_ACTION, "EV_EFI_ACTION"},
    {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {0x80000009, "EV_EFI_HANDOFF_TABLES"},
    {0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
    {0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
    {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
};

std::string At(UINTN Offset) { return "at byte " + std::to_string(Offset) + ": "; }

// A UEFI_IMAGE_LOAD_EVENT: location, length and link-time address of the
// image, the device path's length, then the device path.
std::string ImageSummary(const std::vector<UINT8> &Data) {
  constexpr UINTN PATH_LENGTH = 24, PATH = 32;
  // Subtracting PATH only after the size test keeps the difference from wrapping, and comparing
  // with what remains avoids adding an unchecked 64-bit length to PATH.
  if (Data.size() < PATH || Data.size() - PATH < ReadLe(Data, PATH_LENGTH, 8)) {
    return "(image event data too short)";
  }
  const UINTN End = PATH + ReadLe(Data, PATH_LENGTH, 8);
  std::string Text;
  // Node never passes End, so End - Node cannot wrap; 4 bytes are a node's type, subtype and
  // 16-bit length.
  for (UINTN Node = PATH; End - Node >= 4;) {
    const UINTN Length = ReadLe(Data, Node + 2, 2);
    // A length of 0 would keep the loop on the same node for ever. Stopping here keeps the text
    // gathered so far.
    if (Length < 4 || End - Node < Length) {
      break;
    }
    // Media device path (4), subtypes 7 (PIWG firmware volume) and 6 (file).
    if (Data[Node] == 4 && (Data[Node + 1] == 7 || Data[Node + 1] == 6) && Length == 20) {
      // Length 20 is the 4-byte node header plus the 16-byte GUID. A volume node followed by a
      // file node gives "Fv(...)/FvFile(...)".
      Text += std::string(Text.empty() ? "" : "/") + (Data[Node + 1] == 7 ? "Fv(" : "FvFile(") +
              FormatGuid(GuidAt(Data, Node + 4)) + ")";
    }
    Node += Length;
  }
  return Text.empty() ? "a device path of " + std::to_string(End - PATH) + " bytes" : Text;
}

// A UEFI_VARIABLE_DATA: the vendor GUID, the name's length in characters,
// the data's length, the name in UCS-2, then the data.
std::string VariableSummary(const std::vector<UINT8> &Data) {
  constexpr UINTN NAME_LENGTH = 16, NAME = 32;
  // Halving the remaining bytes, rather than doubling the length, avoids overflow: 40 bytes of
  // data leave 8 after the fixed fields, so a name of at most 4 characters passes.
  if (Data.size() < NAME || (Data.size() - NAME) / 2 < ReadLe(Data, NAME_LENGTH, 8)) {
    return "(variable event data too short)";
  }
  std::string Name;
  for (UINTN Index = 0; Index < ReadLe(Data, NAME_LENGTH, 8); Index++) {
    const UINT64 Unit = ReadLe(Data, NAME + 2 * Index, 2);
    // Units outside printable ASCII become '?', so a name cannot break the one-line summary.
    Name += Unit >= 0x20 && Unit < 0x7F ? static_cast<char>(Unit) : '?';
  }
  return Name + ", " + std::to_string(ReadLe(Data, 24, 8)) + " bytes";
}

// The signature of an EV_NO_ACTION event, up to its NUL; empty when its
// data holds no NUL-terminated text of printable characters there.
std::string NoActionSignature(const std::vector<UINT8> &Data) {
  std::string Text;
  for (UINTN Index = 0; Index < std::min<UINTN>(Data.size(), NO_ACTION_SIGNATURE_SIZE); Index++) {
    if (Data[Index] == 0) {
      return Text;
    }
    if (Data[Index] < 0x20 || Data[Index] >= 0x7F) {
      break;
    }
    Text += static_cast<char>(Data[Index]);
  }
  return {};
}

// Whether Event is a StartupLocality event; its locality in Locality.
bool IsStartupLocality(const LOG_EVENT &Event, UINT8 &Locality) {
  if (Event.Type != EV_NO_ACTION || Event.Pcr != 0 || Event.Data.size() != NO_ACTION_SIGNATURE_SIZE + 1 ||
      NoActionSignature(Event.Data) != STARTUP_LOCALITY) {
    return false;
  }
  Locality = Event.Data.back();
  return true;
}

}  // namespace

// An error gives the offset where the faulty entry starts, not that of the field that failed;
// Events then still holds the entries read before it.
std::string ParseEventLog(const std::vector<UINT8> &Log, std::vector<LOG_EVENT> &Events) {
  Events.clear();
  if (Log.size() < PCR_EVENT_HEADER_SIZE) {
    return At(0) + "shorter than the first entry's header";
  }
  const UINTN HeaderSize = ReadLe(Log, 28, 4);
  // The order matters: once HeaderSize is known to fit in the log and to be at least 28, both the
  // 16 signature bytes and the algorithm count can be read.
  if (ReadLe(Log, 4, 4) != EV_NO_ACTION || Log.size() - PCR_EVENT_HEADER_SIZE < HeaderSize ||
      HeaderSize < HEADER_ALGORITHMS ||
      std::memcmp(&Log[PCR_EVENT_HEADER_SIZE], HEADER_SIGNATURE, sizeof(HEADER_SIGNATURE)) != 0) {
    return At(0) + "the first entry is not a \"Spec ID Event03\" (not a TCG 2 log)";
  }
  const UINTN Header = PCR_EVENT_HEADER_SIZE;
  const UINTN AlgorithmCount = ReadLe(Log, Header + HEADER_ALGORITHM_COUNT, 4);
  // With a HeaderSize of 37, (37 - 28) / 4 allows two pairs and leaves one byte over, which is
  // skipped because the entries start at 32 + HeaderSize.
  if ((HeaderSize - HEADER_ALGORITHMS) / 4 < AlgorithmCount) {
    return At(Header) + "the log's header event names more algorithms than it holds";
  }
  std::vector<std::pair<UINT16, UINTN>> Sizes;
  for (UINTN Index = 0; Index < AlgorithmCount; Index++) {
    const UINTN Pair = Header + HEADER_ALGORITHMS + 4 * Index;
    Sizes.emplace_back(static_cast<UINT16>(ReadLe(Log, Pair, 2)), ReadLe(Log, Pair + 2, 2));
  }
  // A log that ends exactly at an entry's end is accepted, so one holding just the header event
  // succeeds with no events.
  for (UINTN Offset = PCR_EVENT_HEADER_SIZE + HeaderSize; Offset < Log.size();) {
    const UINTN Start = Offset;
    if (Log.size() - Offset < 12) {
      return At(Start) + "an entry's header runs past the end of the log";
    }
    LOG_EVENT Event;
    Event.Pcr = static_cast<UINT32>(ReadLe(Log, Offset, 4));
    Event.Type = static_cast<UINT32>(ReadLe(Log, Offset + 4, 4));
    const UINTN Count = ReadLe(Log, Offset + 8, 4);
    Offset += 12;
    // Count needs no limit of its own: each pass either returns or consumes at least 3 bytes, so
    // an inflated count runs into the end of the log.
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Log.size() - Offset < 2) {
        return At(Start) + "an entry's digests run past the end of the log";
      }
      const UINT16 Algorithm = static_cast<UINT16>(ReadLe(Log, Offset, 2));
      UINTN Size = 0;
      for (const auto &[Known, KnownSize] : Sizes) {
        // If the header event lists an algorithm twice, the later size wins.
        Size = Known == Algorithm ? KnownSize : Size;
      }
      // Without a size there is no way to find where the next digest starts, so parsing cannot go
      // on.
      if (Size == 0) {
        return At(Start) + "an entry has a digest of an algorithm the log's header event does not name";
      }
      if (Log.size() - Offset - 2 < Size) {
        return At(Start) + "an entry's digests run past the end of the log";
      }
      // Digests of other algorithms are just stepped over; an entry without a SHA-256 digest keeps
      // HasSha256 false.
      if (Algorithm == TPM_ALG_SHA256 && Size == Event.Sha256.size()) {
        std::copy_n(Log.begin() + static_cast<long>(Offset + 2), Size, Event.Sha256.begin());
        Event.HasSha256 = true;
      }
      Offset += 2 + Size;
    }
    // The data's length is read only once its own 4 bytes are known to be there.
    if (Log.size() - Offset < 4 || Log.size() - Offset - 4 < ReadLe(Log, Offset, 4)) {
      return At(Start) + "an entry's data runs past the end of the log";
    }
    const UINTN DataSize = ReadLe(Log, Offset, 4);
    Event.Data.assign(Log.begin() + static_cast<long>(Offset + 4), Log.begin() + static_cast<long>(Offset + 4 + DataSize));
    Offset += 4 + DataSize;
    Events.push_back(std::move(Event));
  }
  return {};
}

std::string EventTypeName(UINT32 Type) {
  for (const TYPE_NAME &Entry : TYPE_NAMES) {
    if (Entry.Type == Type) {
      return Entry.Name;
    }
  }
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Type);
  return Text;
}

std::string EventSummary(const LOG_EVENT &Event) {
  switch (Event.Type) {
    case EV_EFI_ACTION:
      return "\"" + std::string(Event.Data.begin(), Event.Data.end()) + "\"";
    case EV_EFI_BOOT_SERVICES_APPLICATION:
    case 0x80000004:
    case 0x80000005:
      return ImageSummary(Event.Data);
    case 0x80000001:
    case 0x80000002:
    case 0x800000E0:
      return VariableSummary(Event.Data);
    case EV_NO_ACTION: {
      UINT8 Locality = 0;
      return IsStartupLocality(Event, Locality) ? std::string(STARTUP_LOCALITY) + " " + std::to_string(Locality)
                                                : NoActionSignature(Event.Data);
    }
    default:
      return {};
  }
}

std::vector<SHA256_DIGEST> ReplaySha256(const std::vector<LOG_EVENT> &Events) {
  std::vector<SHA256_DIGEST> Pcrs(PCR_COUNT, SHA256_DIGEST{});
  bool PcrZeroExtended = false;
  for (const LOG_EVENT &Event : Events) {
    UINT8 Locality = 0;
    if (IsStartupLocality(Event, Locality) && !PcrZeroExtended) {
      Pcrs[0].back() = Locality;
    }
    if (Event.Type != EV_NO_ACTION && Event.HasSha256 && Event.Pcr < PCR_COUNT) {
      Pcrs[Event.Pcr] = Extend(Pcrs[Event.Pcr], Event.Sha256);
      PcrZeroExtended = PcrZeroExtended || Event.Pcr == 0;
    }
  }
  return Pcrs;
}
