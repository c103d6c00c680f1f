// Each copy of the loader is judged on its own: a board may carry one per
// volume (an INF in the DXE volume, a FILE statement in a volume of its
// own), and each runs only with the payload of its own volume.
#include <algorithm>

#include "BoardFindings.h"
#include "ByteFields.h"
#include "GuidText.h"
#include "PeImage.h"
#include "Sha256.h"
#include "VolumeHeaders.h"

namespace {

constexpr UINT8 SECTION_TE = 0x12;
constexpr UINT8 SECTION_VERSION = 0x14;
constexpr UINT8 SECTION_PE32 = 0x10;
constexpr UINT8 SECTION_USER_INTERFACE = 0x15;

constexpr UINTN DOS_NEW_HEADER_OFFSET = 0x3C;
constexpr UINTN OPTIONAL_HEADER_FROM_PE = 24;       // signature and COFF header
constexpr UINTN OPTIONAL_SECTION_ALIGNMENT = 32;    // within the PE32+ optional header
constexpr UINTN OPTIONAL_DLL_CHARACTERISTICS = 70;
constexpr UINT16 DLL_NX_COMPAT = 0x0100;
constexpr UINT32 PAGE_SIZE = 0x1000;

std::string Ucs2Text(const std::vector<UINT8> &Bytes, UINTN From) {
  std::string Text;
  for (UINTN Offset = From; Offset + 2 <= Bytes.size(); Offset += 2) {
    const UINT16 Unit = static_cast<UINT16>(ReadLe(Bytes, Offset, 2));
    if (Unit == 0) {
      break;
    }
    Text += Unit >= 0x20 && Unit < 0x7F ? static_cast<char>(Unit) : '?';
  }
  return Text;
}

// Empty when Image (checked as an x86-64 application before) is marked
// NX-compatible and aligns its sections to 4 KiB, as the firmware's memory
// protection needs; otherwise what is not so.
std::string PageChecks(const std::vector<UINT8> &Image) {
  const UINTN Optional = ReadLe(Image, DOS_NEW_HEADER_OFFSET, 4) + OPTIONAL_HEADER_FROM_PE;
  std::string Wrong;
  if (Optional + OPTIONAL_DLL_CHARACTERISTICS + 2 > Image.size()) {
    return "its optional header ends before its DLL characteristics";
  }
  if ((ReadLe(Image, Optional + OPTIONAL_DLL_CHARACTERISTICS, 2) & DLL_NX_COMPAT) == 0) {
    Wrong = "not marked NX-compatible";
  }
  const UINT32 Alignment = static_cast<UINT32>(ReadLe(Image, Optional + OPTIONAL_SECTION_ALIGNMENT, 4));
  if (Alignment != PAGE_SIZE) {
    Wrong += (Wrong.empty() ? "" : ", ") + std::string("sections aligned to ") + Hex(Alignment) + ", not 4 KiB";
  }
  return Wrong;
}

// The image of File's PE32 section, or why File has none to run.
std::string ApplicationImage(const FOUND_FILE &File, std::vector<UINT8> &Image) {
  const FOUND_SECTION *Pe32 = SectionOf(File, SECTION_PE32);
  if (Pe32 == nullptr) {
    return SectionOf(File, SECTION_TE) != nullptr ? "a TE section, not PE32" : "no PE32 section";
  }
  Image = Pe32->Data;
  const std::string Wrong = CheckEfiApplicationImage(Image);
  return Wrong.empty() ? "" : "its PE32 section is " + Wrong;
}

void JudgePayload(BOARD_CHECK &Check, LOADER_COPY &Copy) {
  const FIRMWARE_IMAGE &Image = *Check.Image;
  const FOUND_VOLUME &Volume = Image.Volumes[Copy.File->Volume];
  const FOUND_FILE *Beside = nullptr;
  std::string Elsewhere;
  for (const FOUND_FILE *Payload : FilesNamed(Image, PAYLOAD_FILE)) {
    if (Payload->Volume == Copy.File->Volume) {
      Beside = Payload;
    } else {
      Elsewhere += (Elsewhere.empty() ? "" : ", ") + VolumeText(Image.Volumes[Payload->Volume]);
    }
  }
  if (Beside == nullptr) {
    Copy.CanRun = false;
    Add(Check, VERDICT::ERROR, "payload",
        "no payload " + FormatGuid(PAYLOAD_FILE) + " in " + VolumeText(Volume) + ": the loader there will return "
        "EFI_NOT_FOUND" + (Elsewhere.empty() ? " (no payload anywhere in the image)" : " (a payload is in " + Elsewhere +
                                                                                   ", which it does not search)"));
    return;
  }
  std::vector<UINT8> Payload;
  const std::string Wrong = ApplicationImage(*Beside, Payload);
  if (!Wrong.empty()) {
    Copy.CanRun = false;
    Add(Check, VERDICT::ERROR, "payload", FilePlace(Image, *Beside) + " is not an x86-64 EFI application: " + Wrong);
    return;
  }
  Add(Check, VERDICT::OK, "payload",
      FilePlace(Image, *Beside) + " beside the loader, an x86-64 EFI application, " + std::to_string(Payload.size()) +
          " bytes, SHA-256 " + Sha256Text(Payload));
}

}  // namespace

void Add(BOARD_CHECK &Check, VERDICT Verdict, const std::string &Subject, const std::string &Text) {
  Check.Findings.push_back({Verdict, Subject, Text});
}

std::vector<const FOUND_FILE *> FilesNamed(const FIRMWARE_IMAGE &Image, const EFI_GUID &Name) {
  std::vector<const FOUND_FILE *> Found;
  for (const FOUND_FILE &File : Image.Files) {
    if (GuidEquals(File.Name, Name)) {
      Found.push_back(&File);
    }
  }
  return Found;
}

const FOUND_SECTION *SectionOf(const FOUND_FILE &File, UINT8 Type) {
  for (const FOUND_SECTION &Section : File.Sections) {
    if (Section.Type == Type) {
      return &Section;
    }
  }
  return nullptr;
}

std::string FilePlace(const FIRMWARE_IMAGE &Image, const FOUND_FILE &File) {
  const FOUND_VOLUME &Volume = Image.Volumes[File.Volume];
  return "file " + FormatGuid(File.Name) + " at " + Hex(File.Offset) + " of " + VolumeText(Volume) + " (" +
         Volume.Where + ")";
}

std::string Sha256Text(const std::vector<UINT8> &Bytes) { return HexText(Sha256(Bytes.data(), Bytes.size())); }

const std::string *KnownAs(const BOARD_CHECK &Check, const std::string &Digest) {
  const auto Known = std::find_if(Check.Known.begin(), Check.Known.end(),
                                  [&Digest](const auto &Entry) { return Entry.first == Digest; });
  return Known == Check.Known.end() ? nullptr : &Known->second;
}

void JudgeLoaderCopies(BOARD_CHECK &Check) {
  const FIRMWARE_IMAGE &Image = *Check.Image;
  for (const FOUND_FILE *File : FilesNamed(Image, LOADER_FILE)) {
    const UINTN FirstFinding = Check.Findings.size();
    // Every finding from here on judges this copy.
    const auto Tag = [&Check, FirstFinding]() {
      for (UINTN Index = FirstFinding; Index < Check.Findings.size(); Index++) {
        Check.Findings[Index].Copy = static_cast<int>(Check.Copies.size());
      }
    };
    LOADER_COPY Copy;
    Copy.File = File;
    const std::string Place = FilePlace(Image, *File);
    const std::string Wrong = ApplicationImage(*File, Copy.Image);
    if (!Wrong.empty()) {
      Copy.CanRun = false;
      Add(Check, VERDICT::ERROR, "loader", Place + " is not an x86-64 EFI application the firmware starts: " + Wrong);
      Tag();
      Check.Copies.push_back(Copy);
      continue;
    }
    const FOUND_SECTION *Version = SectionOf(*File, SECTION_VERSION);
    const FOUND_SECTION *Ui = SectionOf(*File, SECTION_USER_INTERFACE);
    const std::string Digest = Sha256Text(Copy.Image);
    const std::string *Known = KnownAs(Check, Digest);
    std::string Text = Place + (Ui != nullptr ? ", named \"" + Ucs2Text(Ui->Data, 0) + "\"" : "") +
                       (Version != nullptr ? ", version \"" + Ucs2Text(Version->Data, 2) + "\"" : "") + ", " +
                       std::to_string(Copy.Image.size()) + " bytes, SHA-256 " + Digest;
    if (Known != nullptr) {
      Add(Check, VERDICT::OK, "loader", Text + ", the released " + *Known + " (" + Check.KnownSource + ")");
    } else {
      Add(Check, VERDICT::WARNING, "loader", Text + ": not a released loader (none of " + Check.KnownSource + ")");
    }
    if (Version == nullptr) {
      Add(Check, VERDICT::WARNING, "loader",
          "the copy in " + VolumeText(Image.Volumes[File->Volume]) + " has no VERSION section (a platform's binary "
          "rule adds one from VERSION_STRING; a second [Rule.Common.UEFI_APPLICATION.BINARY] replaces it with no "
          "message)");
    }
    const std::string Pages = PageChecks(Copy.Image);
    if (!Pages.empty()) {
      Copy.CanRun = false;
      Add(Check, VERDICT::ERROR, "loader", "the copy in " + VolumeText(Image.Volumes[File->Volume]) + " is " + Pages);
    } else {
      Add(Check, VERDICT::OK, "loader",
          "the copy in " + VolumeText(Image.Volumes[File->Volume]) +
              ": a PE32 section, x86-64, subsystem 10 (EFI application), NX-compatible, 4 KiB sections");
    }
    JudgePayload(Check, Copy);
    Tag();
    Check.Copies.push_back(Copy);
  }
}
