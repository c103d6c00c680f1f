// CorvanePcdReadBack: the EDK II test platform's witness of PCD tokens 831
// to 833, a DXE driver that writes to the serial port.
//
// At its entry it lists the plain token numbers the firmware's PCD database
// enumerates (GetNextToken with no token space) and each one's GetSize, for
// Tools/check-pcd-tokens.sh's account of the same build to be held against.
// At every ready-to-boot signal it reads tokens 831 to 833 back through the
// PCD protocol LocateProtocol finds (Get8, GetSize) and the board's three
// settings through the Ex calls (Get8Ex, GetSizeEx), which a token provider
// passes to the firmware's database: the loader's writes are seen where the
// board keeps them at the signal the loader gives before its payload runs.
//
// It reads the tokens only while the provider's image is loaded (a loaded
// image's file path is FvFile(2C7D9E41-6A3B-4F15-9E82-B04D1C6A7F53)) and
// the board's settings are in the database (GetNextToken finds them in
// their token space): the control build has no provider, and a DEBUG PCD
// driver stops at an assertion for a token it does not hold, which must be
// the loader's.
//
// The PCD protocol's layout and the board's settings are written out here,
// not taken from the product's headers.
#include "Common/DebugConsole.h"
#include "Uefi/SystemTable.h"

namespace {

constexpr CHAR8 PREFIX[] = "CorvanePcdReadBack: ";
constexpr EFI_GUID PCD_GUID = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
constexpr EFI_GUID READY_TO_BOOT_GROUP = {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// gCorvaneLoaderPkgTokenSpaceGuid, tokens 0x33F to 0x341 (the package's DEC).
constexpr EFI_GUID BOARD_TOKEN_SPACE = {0x5E0A3C71, 0x9B2D, 0x4F86, {0xA4, 0xC3, 0x7D, 0x19, 0xE2, 0xB0, 0x5F, 0x48}};
constexpr UINTN BOARD_FIRST_TOKEN = 0x33F;
constexpr EFI_GUID LOADED_IMAGE_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID PROVIDER_FILE = {0x2C7D9E41, 0x6A3B, 0x4F15, {0x9E, 0x82, 0xB0, 0x4D, 0x1C, 0x6A, 0x7F, 0x53}};
// EFI_LOADED_IMAGE_PROTOCOL's FilePath, and a PIWG firmware file node:
// type 4, subtype 6, 20 bytes, the file's GUID from byte 4.
constexpr UINTN LOADED_IMAGE_FILE_PATH_OFFSET = 32;
constexpr UINTN FIRST_TOKEN = 831;
constexpr UINTN TOKEN_COUNT = 3;
constexpr UINTN MAX_LISTED_TOKENS = 4096;  // a database that never ends its list is not followed further

using PCD_GET8 = UINT8(EFIAPI *)(UINTN TokenNumber);
using PCD_GET_SIZE = UINTN(EFIAPI *)(UINTN TokenNumber);
using PCD_GET_EX8 = UINT8(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_GET_SIZE_EX = UINTN(EFIAPI *)(const EFI_GUID *Guid, UINTN TokenNumber);
using PCD_GET_NEXT_TOKEN = EFI_STATUS(EFIAPI *)(const EFI_GUID *Guid, UINTN *TokenNumber);

// Byte offsets in the PCD protocol's table of 8-byte entries.
constexpr UINTN GET8_OFFSET = 8;
constexpr UINTN GET_SIZE_OFFSET = 56;
constexpr UINTN GET_EX8_OFFSET = 64;
constexpr UINTN GET_SIZE_EX_OFFSET = 112;
constexpr UINTN GET_NEXT_TOKEN_OFFSET = 232;

EFI_BOOT_SERVICES *BootServices;
UINTN Signals;

template <typename ENTRY>
ENTRY EntryAt(VOID *const *Pcd, UINTN ByteOffset) {
  return reinterpret_cast<ENTRY>(Pcd[ByteOffset / sizeof(VOID *)]);
}

VOID *const *LocatePcd() {
  VOID *Pcd = nullptr;
  return EFI_ERROR(BootServices->LocateProtocol(&PCD_GUID, nullptr, &Pcd)) ? nullptr : static_cast<VOID *const *>(Pcd);
}

VOID ListTokens(VOID *const *Pcd) {
  UINTN Token = 0;
  UINTN Listed = 0;
  while (Listed < MAX_LISTED_TOKENS && !EFI_ERROR(EntryAt<PCD_GET_NEXT_TOKEN>(Pcd, GET_NEXT_TOKEN_OFFSET)(nullptr, &Token)) &&
         Token != 0) {
    Put(PREFIX);
    Put("database token ");
    PutDecimal(Token);
    Put(" size ");
    PutDecimal(EntryAt<PCD_GET_SIZE>(Pcd, GET_SIZE_OFFSET)(Token));
    EndLine();
    Listed++;
  }
  Put(PREFIX);
  Put("database tokens listed: ");
  PutDecimal(Listed);
  EndLine();
}

// Whether GetNextToken lists the board's first setting in its token space.
BOOLEAN BoardSettingsListed(VOID *const *Pcd) {
  UINTN Token = 0;
  for (UINTN Listed = 0; Listed < MAX_LISTED_TOKENS; Listed++) {
    if (EFI_ERROR(EntryAt<PCD_GET_NEXT_TOKEN>(Pcd, GET_NEXT_TOKEN_OFFSET)(&BOARD_TOKEN_SPACE, &Token)) || Token == 0) {
      return FALSE;
    }
    if (Token == BOARD_FIRST_TOKEN) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ProviderLoaded() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &LOADED_IMAGE_GUID, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    VOID *Image = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &LOADED_IMAGE_GUID, &Image))) {
      continue;
    }
    const UINT8 *Path = *reinterpret_cast<const UINT8 *const *>(static_cast<const UINT8 *>(Image) + LOADED_IMAGE_FILE_PATH_OFFSET);
    if (Path == nullptr || Path[0] != 4 || Path[1] != 6 || Path[2] != 20 || Path[3] != 0) {
      continue;
    }
    const UINT8 *Wanted = reinterpret_cast<const UINT8 *>(&PROVIDER_FILE);
    Found = TRUE;
    for (UINTN Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
      Found = Found && Path[4 + Byte] == Wanted[Byte];
    }
  }
  BootServices->FreePool(Handles);
  return Found;
}

VOID EFIAPI ReadBack(EFI_EVENT, VOID *) {
  Signals++;
  VOID *const *Pcd = LocatePcd();
  const CHAR8 *Missing = Pcd == nullptr           ? ": no PCD protocol"
                         : !ProviderLoaded()       ? ": no provider of tokens 831 to 833 is loaded"
                         : !BoardSettingsListed(Pcd) ? ": the board's settings are not in the PCD database"
                                                   : nullptr;
  if (Missing != nullptr) {
    Put(PREFIX);
    Put("ready-to-boot #");
    PutDecimal(Signals);
    Put(Missing);
    EndLine();
    return;
  }
  for (UINTN Index = 0; Index < TOKEN_COUNT; Index++) {
    const UINTN Token = FIRST_TOKEN + Index;
    Put(PREFIX);
    Put("ready-to-boot #");
    PutDecimal(Signals);
    Put(": token ");
    PutDecimal(Token);
    Put(" Get8 ");
    PutDecimal(EntryAt<PCD_GET8>(Pcd, GET8_OFFSET)(Token));
    Put(" GetSize ");
    PutDecimal(EntryAt<PCD_GET_SIZE>(Pcd, GET_SIZE_OFFSET)(Token));
    Put(", board setting ");
    PutGuid(BOARD_TOKEN_SPACE);
    Put(" ");
    PutHex(BOARD_FIRST_TOKEN + Index);
    Put(" Get8Ex ");
    PutDecimal(EntryAt<PCD_GET_EX8>(Pcd, GET_EX8_OFFSET)(&BOARD_TOKEN_SPACE, BOARD_FIRST_TOKEN + Index));
    Put(" GetSizeEx ");
    PutDecimal(EntryAt<PCD_GET_SIZE_EX>(Pcd, GET_SIZE_EX_OFFSET)(&BOARD_TOKEN_SPACE, BOARD_FIRST_TOKEN + Index));
    EndLine();
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PcdReadBackEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  VOID *const *Pcd = LocatePcd();
  if (Pcd != nullptr) {
    ListTokens(Pcd);
  }
  EFI_EVENT Event = nullptr;
  return BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadBack, nullptr, &READY_TO_BOOT_GROUP, &Event);
}
