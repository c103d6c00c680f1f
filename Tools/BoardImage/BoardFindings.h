// The findings on a board's finished flash image: each is one line of the
// report, with its verdict, what it is about and what was found where.
#pragma once

#include <string>
#include <vector>

#include "ImageWalk.h"
#include "VariableStore.h"

enum class VERDICT { OK, NOTE, WARNING, ERROR, CANNOT_JUDGE };

struct FINDING {
  VERDICT Verdict;
  std::string Subject;  // "loader", "payload", "tokens", "boot option", "store", "PCR 4", "image"
  std::string Text;
  int Copy = -1;  // the loader copy it judges (an index into Copies), or -1
};

// The loader's file, its payload and the kit's token provider, by file GUID.
inline constexpr EFI_GUID LOADER_FILE = {0xB08B403D, 0x827F, 0x4500, {0x86, 0x1C, 0x17, 0xE2, 0x00, 0x54, 0x8B, 0x63}};
inline constexpr EFI_GUID PAYLOAD_FILE = {0xFBB3F083, 0x5787, 0x45AF, {0xBA, 0xDC, 0x66, 0x48, 0x54, 0x10, 0x0F, 0x20}};
inline constexpr EFI_GUID PROVIDER_FILE = {0x2C7D9E41, 0x6A3B, 0x4F15, {0x9E, 0x82, 0xB0, 0x4D, 0x1C, 0x6A, 0x7F, 0x53}};

// One copy of the loader, as the findings judge it.
struct LOADER_COPY {
  const FOUND_FILE *File = nullptr;
  bool CanRun = true;   // its image, its payload
  bool Named = false;   // a boot option names its volume
  std::vector<UINT8> Image;  // its PE32 section
};

struct BOARD_CHECK {
  const FIRMWARE_IMAGE *Image = nullptr;
  // The released images by SHA-256 (64 lower-case hex digits) and name.
  std::vector<std::pair<std::string, std::string>> Known;
  std::string KnownSource;
  bool HasStore = false;
  VARIABLE_STORE Store;
  std::vector<UINT8> StoreBytes;  // the store's volume
  std::string StoreWhere;
  UINTN StoreNeeded = 0;
  std::string StoreNeededSource;
  std::vector<LOADER_COPY> Copies;
  bool TokensGood = true;  // 831-833 served, by the provider or the database
  std::vector<FINDING> Findings;
};

void Add(BOARD_CHECK &Check, VERDICT Verdict, const std::string &Subject, const std::string &Text);

// The files of Image named Name, in the order found.
std::vector<const FOUND_FILE *> FilesNamed(const FIRMWARE_IMAGE &Image, const EFI_GUID &Name);

// The first leaf section of File of Type, or nullptr.
const FOUND_SECTION *SectionOf(const FOUND_FILE &File, UINT8 Type);

// Where a file is: "file GUID at 0x... of volume #N NAME (WHERE)".
std::string FilePlace(const FIRMWARE_IMAGE &Image, const FOUND_FILE &File);

// 64 lower-case hex digits.
std::string Sha256Text(const std::vector<UINT8> &Bytes);

// The name Check.Known gives Digest, or nullptr when it is none of them.
const std::string *KnownAs(const BOARD_CHECK &Check, const std::string &Digest);

// Each copy of the loader: its place, version, SHA-256 and release, its
// PE checks and its payload beside it. Fills Check.Copies.
void JudgeLoaderCopies(BOARD_CHECK &Check);

// Tokens 831 to 833: the provider and its settings, or the databases.
void JudgeTokens(BOARD_CHECK &Check);

// Every Boot#### that ends in the loader's file, and the store's room.
void JudgeBootOptions(BOARD_CHECK &Check);
void JudgeStore(BOARD_CHECK &Check);

// PCR 4 at the payload's start through the copy the first boot option
// starts (or the only copy).
void PredictPcr4(BOARD_CHECK &Check);
