// Firmware volumes, images and the text-to-device-path converter.
#include <cstring>

#include "FakeFirmware.h"
#include "Uefi/EventGroups.h"

namespace Fake {
namespace {

bool IsEndNode(const UINT8 *Node) { return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE; }

// The volume path without its end node is a byte prefix of Path.
bool VolumeIsPrefix(const Bytes &VolumePath, const Bytes &Path) {
  const UINTN Prefix = VolumePath.size() - END_DEVICE_PATH_LENGTH;
  return Path.size() >= Prefix && std::memcmp(VolumePath.data(), Path.data(), Prefix) == 0;
}

// The file name of a path that is exactly one firmware-file node and an end node.
std::optional<EFI_GUID> FirmwareFileName(const UINT8 *Rest, UINTN RestSize) {
  constexpr UINTN FvFileNodeLength = END_DEVICE_PATH_LENGTH + sizeof(EFI_GUID);
  if (RestSize != FvFileNodeLength + END_DEVICE_PATH_LENGTH || Rest[0] != MEDIA_DEVICE_PATH ||
      Rest[1] != MEDIA_PIWG_FW_FILE_DP || Rest[2] != FvFileNodeLength || Rest[3] != 0 ||
      !IsEndNode(Rest + FvFileNodeLength) || Rest[FvFileNodeLength + 2] != END_DEVICE_PATH_LENGTH) {
    return std::nullopt;
  }
  EFI_GUID Name;
  std::memcpy(&Name, Rest + END_DEVICE_PATH_LENGTH, sizeof(Name));
  return Name;
}

int HexDigit(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') return Character - u'0';
  if (Character >= u'a' && Character <= u'f') return Character - u'a' + 10;
  if (Character >= u'A' && Character <= u'F') return Character - u'A' + 10;
  return -1;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", any case.
std::optional<EFI_GUID> ParseGuid(const std::u16string &Text) {
  static const int Groups[] = {8, 4, 4, 4, 12};
  if (Text.size() != 36) {
    return std::nullopt;
  }
  UINT8 Raw[16];
  UINTN Position = 0;
  UINTN Out = 0;
  for (int Group = 0; Group < 5; Group++) {
    if (Group > 0 && Text[Position++] != u'-') {
      return std::nullopt;
    }
    for (int Digit = 0; Digit < Groups[Group]; Digit += 2) {
      const int High = HexDigit(Text[Position]);
      const int Low = HexDigit(Text[Position + 1]);
      if (High < 0 || Low < 0) {
        return std::nullopt;
      }
      Raw[Out++] = static_cast<UINT8>(High << 4 | Low);
      Position += 2;
    }
  }
  EFI_GUID Guid;
  Guid.Data1 = static_cast<UINT32>(Raw[0]) << 24 | Raw[1] << 16 | Raw[2] << 8 | Raw[3];
  Guid.Data2 = static_cast<UINT16>(Raw[4] << 8 | Raw[5]);
  Guid.Data3 = static_cast<UINT16>(Raw[6] << 8 | Raw[7]);
  std::memcpy(Guid.Data4, Raw + 8, 8);
  return Guid;
}

}  // namespace

EFI_HANDLE FakeFirmware::AddVolume(const Bytes &Path, std::vector<ImageFile> Files) {
  // The volume's copy of Path is its handle's device path; moving a Volume
  // keeps the bytes where they are.
  Volumes.push_back({nullptr, Path, std::move(Files)});
  Volume &Added = Volumes.back();
  Added.Handle = InstallProtocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, Added.Path.data());
  return Added.Handle;
}

EFI_HANDLE FakeFirmware::AddLoaderImage(EFI_HANDLE DeviceHandle, UINT32 LoadOptionsSize, VOID *LoadOptions) {
  auto Loaded = std::make_unique<Image>();
  Loaded->Protocol = {};
  Loaded->Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded->Protocol.SystemTable = &System;
  Loaded->Protocol.DeviceHandle = DeviceHandle;
  Loaded->Protocol.LoadOptionsSize = LoadOptionsSize;
  Loaded->Protocol.LoadOptions = LoadOptions;
  Loaded->Protocol.ImageCodeType = EfiLoaderCode;
  Loaded->Protocol.ImageDataType = EfiLoaderData;
  Loaded->IsLoader = true;
  Loaded->Started = true;
  EFI_HANDLE Handle = InstallProtocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded->Protocol);
  Images[Handle] = std::move(Loaded);
  return Handle;
}

EFI_LOADED_IMAGE_PROTOCOL *FakeFirmware::LoadedImageOf(EFI_HANDLE Handle) {
  Image *Found = FindImage(Handle);
  return Found == nullptr ? nullptr : &Found->Protocol;
}

FakeFirmware::Image *FakeFirmware::FindImage(EFI_HANDLE Handle) {
  auto It = Images.find(Handle);
  return It == Images.end() ? nullptr : It->second.get();
}

const FakeFirmware::Image *FakeFirmware::FindImage(EFI_HANDLE Handle) const {
  auto It = Images.find(Handle);
  return It == Images.end() ? nullptr : It->second.get();
}

std::string FakeFirmware::HandleRole(EFI_HANDLE Handle) const {
  if (const Image *Found = FindImage(Handle)) {
    return Found->IsLoader ? "Loader" : "Payload";
  }
  for (const Volume &Candidate : Volumes) {
    if (Candidate.Handle == Handle) {
      return "Volume";
    }
  }
  return "Handle";
}

EFI_STATUS FakeFirmware::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                                   VOID *Source, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  const Bytes Requested = PathBytes(Path);
  Record("LoadImage BootPolicy=" + std::string(BootPolicy ? "TRUE" : "FALSE") + " Path=[" + Hex(Requested) +
         "] Source=" + (Source == nullptr ? "null" : "buffer") + " SourceSize=" + std::to_string(SourceSize));
  LastLoadImagePath = Requested;
  LastLoadImageStatus = LoadFromVolume(Parent, Path, Source, ImageHandle);
  return LastLoadImageStatus;
}

EFI_STATUS FakeFirmware::LoadFromVolume(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                                        EFI_HANDLE *ImageHandle) {
  const Bytes Requested = PathBytes(Path);
  if (ImageHandle == nullptr || FindImage(Parent) == nullptr) {
    Fault("LoadImage without a parent image or a place for the handle");
    return EFI_INVALID_PARAMETER;
  }
  // Only EFI_SECURITY_VIOLATION comes with a real handle, and the UEFI
  // specification has EFI_ACCESS_DENIED return a null one; after any other
  // failure the handle is undefined.
  *ImageHandle = Poison<EFI_HANDLE>();
  const auto Refuse = [ImageHandle](EFI_STATUS Status) {
    if (Status == EFI_ACCESS_DENIED) {
      *ImageHandle = nullptr;
    }
    return Status;
  };
  std::optional<EFI_STATUS> Injected = Fallible("LoadImage", "");
  if (Injected && *Injected != EFI_SECURITY_VIOLATION) {
    return Refuse(*Injected);
  }
  // UEFI names EFI_NOT_FOUND for this; OVMF answers EFI_INVALID_PARAMETER
  // (seen by the OVMF starter's loader-faults scenario), and firmware is
  // modelled as it behaves.
  if (Path == nullptr && Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Source != nullptr) {
    Fault("LoadImage from a memory buffer is not modelled");
    return EFI_UNSUPPORTED;
  }

  // A volume is found by the device path its handle has now, as the
  // firmware's own device-path lookup does.
  const Volume *From = nullptr;
  const ImageFile *File = nullptr;
  UINTN FileNodeOffset = 0;
  for (const Volume &Candidate : Volumes) {
    const Bytes VolumePath =
        PathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(InterfaceOn(Candidate.Handle, EFI_DEVICE_PATH_PROTOCOL_GUID)));
    if (VolumePath.empty() || !VolumeIsPrefix(VolumePath, Requested)) {
      continue;
    }
    const UINTN Prefix = VolumePath.size() - END_DEVICE_PATH_LENGTH;
    const auto Name = FirmwareFileName(Requested.data() + Prefix, Requested.size() - Prefix);
    for (const ImageFile &Stored : Candidate.Files) {
      if (Name && GuidEquals(Stored.Name, *Name)) {
        From = &Candidate;
        File = &Stored;
        FileNodeOffset = Prefix;
      }
    }
  }
  if (File == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A security violation still creates the image; it may not be started.
  const EFI_STATUS Status = Injected ? *Injected : File->LoadStatus;
  if (EFI_ERROR(Status) && Status != EFI_SECURITY_VIOLATION) {
    return Refuse(Status);
  }

  auto Loaded = std::make_unique<Image>();
  Loaded->Protocol = {};
  Loaded->Protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded->Protocol.ParentHandle = Parent;
  Loaded->Protocol.SystemTable = &System;
  Loaded->Protocol.DeviceHandle = From->Handle;
  Loaded->FilePath.assign(Requested.begin() + FileNodeOffset, Requested.end());
  Loaded->Protocol.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Loaded->FilePath.data());
  Loaded->Protocol.ImageCodeType = EfiLoaderCode;
  Loaded->Protocol.ImageDataType = EfiLoaderData;
  Loaded->File = *File;
  Loaded->StartAllowed = Status != EFI_SECURITY_VIOLATION;
  *ImageHandle = InstallProtocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded->Protocol);
  Images[*ImageHandle] = std::move(Loaded);
  if (Status == EFI_SUCCESS && OnImageLoaded) {
    WithinService Scope(*this, "LoadImage");
    OnImageLoaded();
  }
  return Status;
}

EFI_STATUS FakeFirmware::StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Record("StartImage");
  Image *Started = FindImage(ImageHandle);
  if (Started == nullptr || Started->Started) {
    Fault("StartImage of a handle that is no loaded image");
    return EFI_INVALID_PARAMETER;
  }
  // A StartImage that refuses the image returns before it touches the
  // exit data: a starter cannot tell that refusal from the image's own exit
  // status, so firmware leaves its outputs as they were.
  if (auto Injected = Fallible("StartImage", "")) {
    return *Injected;
  }
  if (!Started->StartAllowed) {
    return EFI_SECURITY_VIOLATION;
  }
  Started->Started = true;
  WithinService Scope(*this, "StartImage");

  ImageView View;
  View.Handle = ImageHandle;
  View.ParentHandle = Started->Protocol.ParentHandle;
  View.DeviceHandle = Started->Protocol.DeviceHandle;
  View.FilePath = Started->FilePath;
  View.TraceBefore = Trace;
  const EFI_STATUS Status = RunImageEntry(ImageHandle, View);
  StartedImages.push_back(View);

  // An image that exits without exit data hands back none.
  if (ExitData != nullptr && ExitDataSize != nullptr) {
    *ExitData = nullptr;
    *ExitDataSize = 0;
  }
  if (!Started->File.ExitData.empty() && ExitData != nullptr && ExitDataSize != nullptr) {
    const UINTN Size = (Started->File.ExitData.size() + 1) * sizeof(CHAR16);
    VOID *Buffer = nullptr;
    // Without pool the payload hands back no exit data.
    if (!EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Buffer))) {
      std::memcpy(Buffer, Started->File.ExitData.c_str(), Size);
      *ExitData = static_cast<CHAR16 *>(Buffer);
      *ExitDataSize = Size;
    }
  }
  // An application is unloaded when its entry point returns.
  RemoveHandle(ImageHandle);
  Images.erase(ImageHandle);
  return Status;
}

// The payload's entry point: it looks at its own loaded image through the
// boot services, as an application does, and returns its exit status.
EFI_STATUS FakeFirmware::RunImageEntry(EFI_HANDLE ImageHandle, ImageView &View) {
  Image *Running = FindImage(ImageHandle);
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (!EFI_ERROR(Boot.HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self)))) {
    View.LoadOptionsSize = Self->LoadOptionsSize;
    View.LoadOptions = Self->LoadOptions;
    if (Self->LoadOptions != nullptr) {
      const auto *Options = static_cast<const UINT8 *>(Self->LoadOptions);
      View.Options.assign(Options, Options + Self->LoadOptionsSize);
    }
  }
  View.ReadyToBootSignals = GroupSignals(EFI_EVENT_GROUP_READY_TO_BOOT);
  Record("Payload runs");
  return Running->File.ExitStatus;
}

EFI_STATUS FakeFirmware::UnloadImage(EFI_HANDLE ImageHandle) {
  Record("UnloadImage");
  Image *Unloaded = FindImage(ImageHandle);
  if (Unloaded == nullptr || Unloaded->Started || Unloaded->IsLoader) {
    Fault("UnloadImage of a handle that is no loaded, unstarted image");
    return EFI_INVALID_PARAMETER;
  }
  // A refused unload leaves the image loaded.
  if (auto Injected = Fallible("UnloadImage", "")) {
    return *Injected;
  }
  RemoveHandle(ImageHandle);
  Images.erase(ImageHandle);
  return EFI_SUCCESS;
}

UINTN FakeFirmware::LoadedImageCount() const {
  UINTN Count = 0;
  for (const auto &[Handle, Loaded] : Images) {
    Count += Loaded->IsLoader ? 0 : 1;
  }
  return Count;
}

// Understands the one node form the loader asks for, FvFile(GUID); any
// other text gives null, as an unparsable text does on real firmware.
EFI_DEVICE_PATH_PROTOCOL *FakeFirmware::ConvertTextToDevicePath(const CHAR16 *Text) {
  std::u16string Input = Text == nullptr ? std::u16string() : std::u16string(Text);
  Record("ConvertTextToDevicePath " + std::string(Input.begin(), Input.end()));
  if (auto Injected = Fallible("ConvertTextToDevicePath", "")) {
    return nullptr;
  }
  WithinService Scope(*this, "ConvertTextToDevicePath");
  if (ConverterYieldsNull) {
    return nullptr;
  }
  const std::u16string Prefix = u"FvFile(";
  if (Input.size() != Prefix.size() + 36 + 1 || Input.compare(0, Prefix.size(), Prefix) != 0 || Input.back() != u')') {
    return nullptr;
  }
  auto Name = ParseGuid(Input.substr(Prefix.size(), 36));
  if (!Name) {
    return nullptr;
  }
  constexpr UINTN NodeLength = END_DEVICE_PATH_LENGTH + sizeof(EFI_GUID);
  VOID *Buffer = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, NodeLength + END_DEVICE_PATH_LENGTH, &Buffer))) {
    return nullptr;
  }
  auto *Node = static_cast<UINT8 *>(Buffer);
  const UINT8 Header[] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, static_cast<UINT8>(NodeLength), 0};
  std::memcpy(Node, Header, sizeof(Header));
  std::memcpy(Node + END_DEVICE_PATH_LENGTH, &*Name, sizeof(EFI_GUID));
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
  std::memcpy(Node + NodeLength, End, sizeof(End));
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

}  // namespace Fake
