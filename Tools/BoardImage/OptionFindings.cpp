// The boot options that start the loader, the variable store's room and
// the PCR 4 the first of them leads to. An option starts the loader when
// its path ends in Fv(VOLUME)/FvFile(loader): the boot manager then loads
// the loader from the volume of that name, and nowhere else.
#include <algorithm>

#include "Authenticode.h"
#include "BoardFindings.h"
#include "ByteFields.h"
#include "GuidText.h"
#include "LoadOption.h"
#include "Uefi/LoadOption.h"
#include "VariableStoreFormat.h"
#include "VolumeHeaders.h"
#include "VolumeImage.h"

namespace {

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_PIWG_FW_FILE = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL = 0x07;
constexpr UINT8 END_DEVICE_PATH = 0x7F;
constexpr UINTN GUID_NODE_LENGTH = 20;

// What the first boot of a firmware writes into its variable store, as
// measured on each firmware the project tests: the room the store must have
// after a reclaim. The default is the largest.
struct MEASURED_ROOM {
  const char *Firmware;
  UINTN Bytes;
};
constexpr MEASURED_ROOM FIRST_BOOT_WRITES[] = {
    {"the first boot of Debian 12's 4 MiB OVMF (edk2 2022.11)", 12924},
    // The test platform built from Debian 13's edk2 2025.02 source (OVMF X64
    // DEBUG, 4 MiB, with the package): a fresh store, one boot to the boot
    // manager's end with QEMU's default network card, read as this tool
    // reads free room after a reclaim.
    {"the first boot of the test platform's OVMF from Debian 13's edk2 2025.02", 2084},
};

const char PCR4_CALLING[] = "Calling EFI Application from Boot Option";
const char PCR4_RETURNING[] = "Returning from EFI Application from Boot Option";

struct OPTION {
  UINT16 Number = 0;
  UINT32 Attributes = 0;
  std::string Description;
  bool EndsInLoader = false;
  bool HasVolume = false;  // Fv(...) right before FvFile(...)
  EFI_GUID Volume = {};
  std::vector<UINT8> OptionalData;
};

std::string OptionName(UINT16 Number) {
  std::string Name;
  for (const char16_t Unit : BootOptionName(Number)) {
    Name += static_cast<char>(Unit);
  }
  return Name;
}

// Reads the option; false when it is too short for its own fields.
bool ReadOption(const std::vector<UINT8> &Data, OPTION &Option) {
  if (Data.size() < sizeof(EFI_LOAD_OPTION)) {
    return false;
  }
  Option.Attributes = static_cast<UINT32>(ReadLe(Data, 0, 4));
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  for (; Offset + 2 <= Data.size() && ReadLe(Data, Offset, 2) != 0; Offset += 2) {
    const UINT16 Unit = static_cast<UINT16>(ReadLe(Data, Offset, 2));
    Option.Description += Unit >= 0x20 && Unit < 0x7F ? static_cast<char>(Unit) : '?';
  }
  const std::vector<UINT8> Path = LoadOptionFilePath(Data);
  const UINTN PathLength = ReadLe(Data, 4, 2);
  if (Path.size() != PathLength || PathLength == 0) {
    return false;
  }
  Option.OptionalData.assign(Data.begin() + Offset + 2 + PathLength, Data.end());
  // The last two nodes before the first end node.
  UINTN Node = 0, Previous = SIZE_MAX, Last = SIZE_MAX;
  while (Node + 4 <= Path.size() && Path[Node] != END_DEVICE_PATH) {
    const UINTN Length = ReadLe(Path, Node + 2, 2);
    if (Length < 4 || Length > Path.size() - Node) {
      return true;
    }
    Previous = Last;
    Last = Node;
    Node += Length;
  }
  const auto IsNode = [&Path](UINTN At, UINT8 SubType) {
    return At != SIZE_MAX && Path[At] == MEDIA_DEVICE_PATH && Path[At + 1] == SubType &&
           ReadLe(Path, At + 2, 2) == GUID_NODE_LENGTH;
  };
  Option.EndsInLoader = IsNode(Last, MEDIA_PIWG_FW_FILE) && GuidEquals(GuidAt(Path, Last + 4), LOADER_FILE);
  Option.HasVolume = Option.EndsInLoader && IsNode(Previous, MEDIA_PIWG_FW_VOL);
  if (Option.HasVolume) {
    Option.Volume = GuidAt(Path, Previous + 4);
  }
  return true;
}

// Printable text as it stands (ASCII, or UCS-2 as the boot manager's
// options usually hold it), otherwise hex.
std::string OptionalDataText(const std::vector<UINT8> &Data) {
  if (Data.empty()) {
    return "no optional data";
  }
  const bool Wide = Data.size() % 2 == 0 && Data.size() >= 4 && Data[1] == 0;
  const UINTN Step = Wide ? 2 : 1;
  std::string Text;
  bool Printable = true;
  for (UINTN Index = 0; Index < Data.size(); Index += Step) {
    const UINT64 Unit = ReadLe(&Data[Index], Step);
    if (Unit == 0 && Index + Step == Data.size()) {
      break;
    }
    Printable = Printable && Unit >= 0x20 && Unit < 0x7F && Unit != '"' && Unit != '\\';
    Text += static_cast<char>(Unit);
  }
  std::string Hexes;
  for (const UINT8 Byte : Data) {
    static const char DIGITS[] = "0123456789abcdef";
    Hexes += DIGITS[Byte >> 4];
    Hexes += DIGITS[Byte & 0xF];
  }
  return "optional data " + std::to_string(Data.size()) + " bytes, " +
         (Printable ? std::string(Wide ? "UCS-2 " : "") + "\"" + Text + "\"" : Hexes);
}

std::vector<UINT16> BootOrder(const VARIABLE_STORE &Store) {
  std::vector<UINT16> Order;
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    if (Variable.Live && Variable.Name == u"BootOrder" && GuidEquals(Variable.VendorGuid, EFI_GLOBAL_VARIABLE)) {
      Order.clear();
      for (UINTN Offset = 0; Offset + 2 <= Variable.Data.size(); Offset += 2) {
        Order.push_back(static_cast<UINT16>(ReadLe(Variable.Data, Offset, 2)));
      }
    }
  }
  return Order;
}

std::vector<OPTION> LoaderOptions(const VARIABLE_STORE &Store) {
  std::vector<OPTION> Options;
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    OPTION Option;
    const int Number = BootOptionNumber(Variable.Name);
    Option.Number = static_cast<UINT16>(Number);
    if (Variable.Live && GuidEquals(Variable.VendorGuid, EFI_GLOBAL_VARIABLE) && Number >= 0 &&
        ReadOption(Variable.Data, Option) && Option.EndsInLoader) {
      Options.push_back(Option);
    }
  }
  return Options;
}

std::vector<LOADER_COPY *> CopiesIn(BOARD_CHECK &Check, const EFI_GUID &Volume) {
  std::vector<LOADER_COPY *> Copies;
  for (LOADER_COPY &Copy : Check.Copies) {
    const FOUND_VOLUME &Holder = Check.Image->Volumes[Copy.File->Volume];
    if (Holder.Named && GuidEquals(Holder.Name, Volume)) {
      Copies.push_back(&Copy);
    }
  }
  return Copies;
}

}  // namespace

void JudgeBootOptions(BOARD_CHECK &Check) {
  if (!Check.HasStore) {
    return;
  }
  const std::vector<UINT16> Order = BootOrder(Check.Store);
  const std::vector<OPTION> Options = LoaderOptions(Check.Store);
  if (Options.empty()) {
    Add(Check, VERDICT::WARNING, "boot option",
        "no Boot#### in the store ends in the loader's file " + FormatGuid(LOADER_FILE) + ": the board's boot-manager "
        "library must register one (the kit's library does)");
    return;
  }
  for (const OPTION &Option : Options) {
    const auto Place = std::find(Order.begin(), Order.end(), Option.Number);
    const std::string Name = OptionName(Option.Number) + " \"" + Option.Description + "\"";
    const std::string Where = Place == Order.end() ? "not in BootOrder"
                                                  : "entry " + std::to_string(Place - Order.begin() + 1) + " of " +
                                                        std::to_string(Order.size()) + " in BootOrder";
    const std::string Said = Name + ", " + Where + ", " + OptionalDataText(Option.OptionalData);
    if (!Option.HasVolume) {
      Add(Check, VERDICT::WARNING, "boot option",
          Said + ": its path does not name the loader's volume with Fv(...) right before FvFile(...), so which "
          "copy it starts cannot be told");
      continue;
    }
    const std::vector<LOADER_COPY *> Copies = CopiesIn(Check, Option.Volume);
    const std::string Path = "Fv(" + FormatGuid(Option.Volume) + ")/FvFile(" + FormatGuid(LOADER_FILE) + ")";
    if (Copies.empty()) {
      // The loader may lie in what could not be read.
      Add(Check, Check.Image->Unreadable.empty() ? VERDICT::ERROR : VERDICT::CANNOT_JUDGE, "boot option",
          Said + ": " + Path + " names a volume that holds no loader (the boot manager cannot load it)");
      continue;
    }
    for (LOADER_COPY *Copy : Copies) {
      Copy->Named = true;
    }
    if ((Option.Attributes & LOAD_OPTION_ACTIVE) == 0) {
      Add(Check, VERDICT::WARNING, "boot option", Said + ", " + Path + ": not active, so the boot manager skips it");
    } else if (Place != Order.begin()) {
      Add(Check, VERDICT::WARNING, "boot option", Said + ", " + Path + ": not first, so another option is tried first");
    } else {
      Add(Check, VERDICT::OK, "boot option", Said + ", " + Path + ", in " + VolumeText(Check.Image->Volumes[Copies[0]->File->Volume]));
    }
  }
}

void JudgeStore(BOARD_CHECK &Check) {
  if (!Check.HasStore) {
    return;
  }
  const VARIABLE_STORE &Store = Check.Store;
  UINTN Live = 0;
  for (const VARIABLE_FOUND &Variable : Store.Variables) {
    if (Variable.Live) {
      Live += AlignUp(sizeof(AUTHENTICATED_VARIABLE_HEADER) + (Variable.Name.size() + 1) * 2 + Variable.Data.size(),
                      VARIABLE_HEADER_ALIGNMENT);
    }
  }
  const UINTN First = AlignUp(Store.StoreOffset + sizeof(VARIABLE_STORE_HEADER), VARIABLE_HEADER_ALIGNMENT);
  const UINTN Room = Store.StoreEnd > First ? Store.StoreEnd - First : 0;
  const UINTN AfterReclaim = Room > Live ? Room - Live : 0;
  const UINTN BeforeReclaim = Store.StoreEnd - Store.FreeOffset;
  UINTN Needed = Check.StoreNeeded;
  std::string Source = Check.StoreNeededSource;
  if (Needed == 0) {
    for (const MEASURED_ROOM &Room : FIRST_BOOT_WRITES) {
      if (Room.Bytes > Needed) {
        Needed = Room.Bytes;
        Source = Room.Firmware;
      }
    }
  }
  const std::string Text = Check.StoreWhere + ": " + std::to_string(AfterReclaim) + " bytes free after a reclaim (" +
                           std::to_string(BeforeReclaim) + " before the next one), " + std::to_string(Needed) +
                           " needed (" + Source + ")";
  if (AfterReclaim < Needed) {
    Add(Check, VERDICT::ERROR, "store",
        Text + ": " + std::to_string(Needed - AfterReclaim) + " bytes short, and the firmware hangs on its first boot "
        "with no message");
  } else {
    Add(Check, VERDICT::OK, "store", Text);
  }
}

void PredictPcr4(BOARD_CHECK &Check) {
  const LOADER_COPY *Copy = nullptr;
  std::string Route;
  if (Check.HasStore) {
    const std::vector<UINT16> Order = BootOrder(Check.Store);
    for (const OPTION &Option : LoaderOptions(Check.Store)) {
      if (!Order.empty() && Order.front() == Option.Number && Option.HasVolume) {
        const std::vector<LOADER_COPY *> Copies = CopiesIn(Check, Option.Volume);
        Copy = Copies.empty() ? nullptr : Copies.front();
        Route = "through " + OptionName(Option.Number) + ", the first option";
      }
    }
  }
  if (Copy == nullptr && Route.empty() && Check.Copies.size() == 1) {
    Copy = &Check.Copies.front();
    Route = "once an option starting the loader is the first one tried";
  }
  if (Copy == nullptr || !Copy->CanRun) {
    Add(Check, VERDICT::NOTE, "PCR 4",
        Route.empty() ? "not predicted: no boot option that starts the loader comes first" : "not predicted: the copy " +
        Route + " starts cannot run");
    return;
  }
  const FIRMWARE_IMAGE &Image = *Check.Image;
  std::vector<UINT8> Payload;
  for (const FOUND_FILE *File : FilesNamed(Image, PAYLOAD_FILE)) {
    const FOUND_SECTION *Pe32 = File->Volume == Copy->File->Volume ? SectionOf(*File, 0x10) : nullptr;
    if (Pe32 != nullptr) {
      Payload = Pe32->Data;
    }
  }
  SHA256_DIGEST Loader, Started;
  const std::string Error = AuthenticodeSha256(Copy->Image, Loader) + AuthenticodeSha256(Payload, Started);
  if (!Error.empty()) {
    Add(Check, VERDICT::NOTE, "PCR 4", "not predicted: " + Error);
    return;
  }
  const UINT8 Separator[4] = {};
  const SHA256_DIGEST Chain[] = {Sha256(PCR4_CALLING), Sha256(Separator, sizeof(Separator)), Loader, Started,
                                 Sha256(PCR4_RETURNING), Sha256(PCR4_CALLING)};
  SHA256_DIGEST Pcr = {};
  for (const SHA256_DIGEST &Digest : Chain) {
    Pcr = Extend(Pcr, Digest);
  }
  Add(Check, VERDICT::NOTE, "PCR 4",
      HexText(Pcr) + " (SHA-256 bank) at the payload's start, " + Route + ", from the loader and payload in " +
          VolumeText(Image.Volumes[Copy->File->Volume]) + " (as Tools/predict-pcr4.sh computes it)");
}
