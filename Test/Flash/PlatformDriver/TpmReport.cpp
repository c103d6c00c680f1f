// The platform driver's TPM report: at every start of the payload's file,
// whoever starts it (the loader, or a boot option that names the payload
// itself), the driver tells on the serial port, before the payload runs,
// the firmware's TCG 2 event log as it stands (hex, in lines) and PCRs 0
// to 7 of the TPM's SHA-256 bank as TPM2_PCR_Read gives them. Everything
// the firmware measures for that start (the images it loaded, the actions
// of the ready-to-boot signals) is in both by then; the payload is not yet
// running. The host decodes and checks them (Test/Flash/check-tpm.sh).
// Without a TPM (no EFI_TCG2_PROTOCOL) the driver says nothing here.
//
// The report comes from a wrapper of the boot services' StartImage, put
// in place at the driver's entry; every call goes on to the firmware's.
#include "PlatformDriver.h"

#include "Common/DebugConsole.h"
#include "Tcg2.h"
#include "Uefi/LoadedImage.h"

namespace {

constexpr CHAR8 PREFIX[] = "CorvanePlatformDriver: TPM ";
constexpr UINTN LOG_LINE_BYTES = 64;
constexpr UINTN LOG_SIZE_LIMIT = 0x100000;  // a log that claims more is not the firmware's
constexpr UINTN ALGORITHM_LIMIT = 8;
constexpr UINTN PCR_COUNT = 8;

EFI_IMAGE_START FirmwareStartImage;
UINTN Reports;

VOID Line(const CHAR8 *Text) {
  Put(PREFIX);
  Put(Text);
}

UINT32 Little(const UINT8 *Bytes, UINTN Width) {
  UINT32 Value = 0;
  for (UINTN Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

UINT32 Big(const UINT8 *Bytes, UINTN Width) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}

VOID PutBig(UINT8 *Bytes, UINT32 Value, UINTN Width) {
  for (UINTN Index = Width; Index > 0; Index--) {
    Bytes[Index - 1] = static_cast<UINT8>(Value);
    Value >>= 8;
  }
}

VOID PutHexBytes(const UINT8 *Bytes, UINTN Size) {
  static constexpr CHAR8 DIGITS[] = "0123456789abcdef";
  for (UINTN Index = 0; Index < Size; Index++) {
    const CHAR8 Pair[] = {DIGITS[Bytes[Index] >> 4], DIGITS[Bytes[Index] & 0xF], 0};
    Put(Pair);
  }
}

// The size of the log entry at Entry, read with the digest sizes that the
// log's first entry (its header event) names; 0 when an algorithm of the
// entry is not among them.
UINTN EntrySize(const UINT8 *Log, const UINT8 *Entry) {
  const UINTN FirstSize = TCG_PCR_EVENT_HEADER_SIZE + Little(Log + TCG_PCR_EVENT_SIZE_OFFSET, 4);
  if (Entry == Log) {
    return FirstSize;
  }
  const UINT8 *HeaderEvent = Log + TCG_PCR_EVENT_HEADER_SIZE;
  const UINT32 Algorithms = Little(HeaderEvent + HEADER_ALGORITHM_COUNT_OFFSET, 4);
  const UINT32 Digests = Little(Entry + 8, 4);
  if (Algorithms > ALGORITHM_LIMIT || Digests > ALGORITHM_LIMIT) {
    return 0;
  }
  UINTN Offset = TCG_PCR_EVENT2_DIGESTS_OFFSET;
  for (UINT32 Digest = 0; Digest < Digests; Digest++) {
    const UINT32 Algorithm = Little(Entry + Offset, 2);
    UINTN Size = 0;
    for (UINT32 Known = 0; Known < Algorithms && Size == 0; Known++) {
      const UINT8 *Pair = HeaderEvent + HEADER_ALGORITHMS_OFFSET + 4 * Known;
      Size = Little(Pair, 2) == Algorithm ? Little(Pair + 2, 2) : 0;
    }
    if (Size == 0) {
      return 0;
    }
    Offset += 2 + Size;
  }
  return Offset + 4 + Little(Entry + Offset, 4);
}

VOID PutEventLog(EFI_TCG2_PROTOCOL *Tcg2) {
  EFI_PHYSICAL_ADDRESS Location = 0, LastEntry = 0;
  BOOLEAN Truncated = FALSE;
  const EFI_STATUS Status = Tcg2->GetEventLog(Tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &Location, &LastEntry, &Truncated);
  if (EFI_ERROR(Status) || Location == 0 || LastEntry < Location) {
    Line("event log: none in TCG 2 format: ");
    PutStatus(Status);
    EndLine();
    return;
  }
  const UINT8 *Log = reinterpret_cast<const UINT8 *>(Location);
  const UINTN LastSize = EntrySize(Log, reinterpret_cast<const UINT8 *>(LastEntry));
  const UINTN Size = LastEntry - Location + LastSize;
  if (LastSize == 0 || Size > LOG_SIZE_LIMIT) {
    Line("event log: its last entry at ");
    PutHex(LastEntry);
    Put(" cannot be read");
    EndLine();
    return;
  }
  Line("event log: ");
  PutDecimal(Size);
  Put(" bytes in TCG 2 format at ");
  PutHex(Location);
  Put(Truncated ? ", truncated" : ", complete");
  EndLine();
  for (UINTN Offset = 0; Offset < Size; Offset += LOG_LINE_BYTES) {
    Line("log ");
    PutHexBytes(Log + Offset, Size - Offset < LOG_LINE_BYTES ? Size - Offset : LOG_LINE_BYTES);
    EndLine();
  }
}

VOID PutPcrs(EFI_TCG2_PROTOCOL *Tcg2) {
  UINT8 Command[PCR_READ_COMMAND_SIZE];
  ZeroBytes(Command, sizeof(Command));
  PutBig(Command, TPM_ST_NO_SESSIONS, 2);
  PutBig(Command + 2, PCR_READ_COMMAND_SIZE, 4);
  PutBig(Command + 6, TPM_CC_PCR_READ, 4);
  PutBig(Command + 10, 1, 4);  // one selection
  PutBig(Command + 14, TPM_ALG_SHA256, 2);
  Command[16] = 3;     // three bytes of selection: PCRs 0 to 23
  Command[17] = 0xFF;  // PCRs 0 to 7
  // Room for a selection of up to 8 bytes.
  constexpr UINTN DIGESTS_LIMIT = PCR_READ_RESPONSE_SIZE_OF_SELECT_OFFSET + 1 + 8;
  UINT8 Response[DIGESTS_LIMIT + 4 + PCR_COUNT * (2 + SHA256_DIGEST_SIZE)];
  ZeroBytes(Response, sizeof(Response));
  const EFI_STATUS Status = Tcg2->SubmitCommand(Tcg2, sizeof(Command), Command, sizeof(Response), Response);
  const UINT32 Code = Big(Response + PCR_READ_RESPONSE_CODE_OFFSET, 4);
  const UINT32 Selections = Big(Response + PCR_READ_RESPONSE_SELECTION_OFFSET, 4);
  const UINTN Digests = PCR_READ_RESPONSE_SIZE_OF_SELECT_OFFSET + 1 + Response[PCR_READ_RESPONSE_SIZE_OF_SELECT_OFFSET];
  const UINT32 Count = Selections == 1 && Digests <= DIGESTS_LIMIT ? Big(Response + Digests, 4) : 0;
  if (EFI_ERROR(Status) || Code != TPM_RC_SUCCESS || Count != PCR_COUNT) {
    Line("PCR read failed: ");
    PutStatus(Status);
    Put(", response code ");
    PutHex(Code);
    Put(", ");
    PutDecimal(Count);
    Put(" digests");
    EndLine();
    return;
  }
  const UINT8 *Digest = Response + Digests + 4;
  for (UINTN Pcr = 0; Pcr < PCR_COUNT; Pcr++, Digest += 2 + SHA256_DIGEST_SIZE) {
    Line("PCR ");
    PutDecimal(Pcr);
    Put(" SHA-256 ");
    if (Big(Digest, 2) == SHA256_DIGEST_SIZE) {
      PutHexBytes(Digest + 2, SHA256_DIGEST_SIZE);
    } else {
      Put("(a digest of ");
      PutDecimal(Big(Digest, 2));
      Put(" bytes)");
    }
    EndLine();
  }
}

// Nothing without the firmware's TCG 2 protocol (no TPM): the flash
// boots without one keep their console as it was.
VOID PutReport(const EFI_LOADED_IMAGE_PROTOCOL &Payload) {
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(Starter.BootServices->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                                     reinterpret_cast<VOID **>(&Tcg2)))) {
    return;
  }
  const UINTN Number = ++Reports;
  Line("report #");
  PutDecimal(Number);
  Put(" at the start of ");
  PutPath(Payload.FilePath);
  Put(", started by ");
  EFI_LOADED_IMAGE_PROTOCOL *Parent = nullptr;
  if (EFI_ERROR(Starter.BootServices->HandleProtocol(Payload.ParentHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                     reinterpret_cast<VOID **>(&Parent)))) {
    Put("an image with no loaded-image protocol");
  } else {
    PutPath(Parent->FilePath);
  }
  EndLine();
  PutEventLog(Tcg2);
  PutPcrs(Tcg2);
  Line("end of report #");
  PutDecimal(Number);
  EndLine();
}

EFI_STATUS EFIAPI ReportingStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (!EFI_ERROR(Starter.BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                      reinterpret_cast<VOID **>(&Image))) &&
      Image != nullptr && IsPayloadFile(*Image, nullptr)) {
    PutReport(*Image);
  }
  return FirmwareStartImage(ImageHandle, ExitDataSize, ExitData);
}

}  // namespace

VOID InstallTpmReport() {
  EFI_BOOT_SERVICES *BootServices = Starter.BootServices;
  FirmwareStartImage = BootServices->StartImage;
  BootServices->StartImage = ReportingStartImage;
  BootServices->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  BootServices->CalculateCrc32(BootServices, BootServices->Hdr.HeaderSize, &Crc);
  BootServices->Hdr.CRC32 = Crc;
}
