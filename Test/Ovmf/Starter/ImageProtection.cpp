// Whether the firmware protects the loader's image while it runs: its code
// sections mapped read-only, its data sections not executable. Read from the
// page tables in the pre-launch hook, that is while the loader runs and its
// payload is loaded. The starter only reports; the runner knows which
// firmware build it booted and compares the PROTECTION lines with what that
// build is expected to do.
#include "Starter.h"

#include "Common/DebugConsole.h"
#include "Uefi/LoadedImage.h"

namespace {

constexpr UINT64 PAGE_SIZE = 0x1000;
constexpr UINT64 CR0_WRITE_PROTECT = 1ULL << 16;
constexpr UINT32 MSR_EFER = 0xC0000080;
constexpr UINT64 EFER_NO_EXECUTE_ENABLE = 1ULL << 11;

// PE32+ layout, from the PE/COFF specification.
constexpr UINTN DOS_PE_OFFSET = 0x3C;
constexpr UINTN COFF_SECTION_COUNT = 6;        // after the 4-byte signature
constexpr UINTN COFF_OPTIONAL_HEADER_SIZE = 20;
constexpr UINTN COFF_HEADER_END = 24;
constexpr UINTN SECTION_HEADER_SIZE = 40;
constexpr UINTN SECTION_VIRTUAL_SIZE = 8;
constexpr UINTN SECTION_VIRTUAL_ADDRESS = 12;
constexpr UINTN SECTION_CHARACTERISTICS = 36;
constexpr UINT32 SECTION_MEM_EXECUTE = 0x20000000;

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// Header fields are read bytewise: nothing guarantees their alignment.
UINT32 ReadLe(const UINT8 *Image, UINTN Offset, UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN Index = Bytes; Index > 0; Index--) {
    Value = (Value << 8) | Image[Offset + Index - 1];
  }
  return Value;
}

struct SECTION_PAGES {
  UINTN Pages;
  BOOLEAN AllReadOnly;
  BOOLEAN AllNoExecute;
  BOOLEAN AllPresent;
};

SECTION_PAGES WalkPages(UINT64 Start, UINT64 Size) {
  SECTION_PAGES Walk = {0, TRUE, TRUE, TRUE};
  const UINT64 End = Start + (Size == 0 ? 1 : Size);
  for (UINT64 Page = Start & ~(PAGE_SIZE - 1); Page < End; Page += PAGE_SIZE) {
    const PAGE_MAPPING Mapping = FindMapping(Page);
    Walk.Pages++;
    Walk.AllPresent = Walk.AllPresent && Mapping.Size >= Page1G && Mapping.Size <= Page4K;
    Walk.AllReadOnly = Walk.AllReadOnly && !Mapping.Writable;
    Walk.AllNoExecute = Walk.AllNoExecute && Mapping.NoExecute;
  }
  return Walk;
}

// One FACT line per section, then the image's PROTECTION line:
//   PROTECTION <Name> code=read-only|writable data=not-executable|executable
// "read-only" needs every page of every code section read-only and CR0.WP
// set (without it the processor ignores read-only in supervisor mode);
// "not-executable" needs every page of every other section no-execute.
VOID ReportImage(const CHAR8 *Name, const EFI_LOADED_IMAGE_PROTOCOL &Image, BOOLEAN WriteProtect) {
  const UINT8 *Base = static_cast<const UINT8 *>(Image.ImageBase);
  const UINT64 ImageSize = Image.ImageSize;
  const UINT32 PeOffset = ImageSize > DOS_PE_OFFSET + 4 ? ReadLe(Base, DOS_PE_OFFSET, 4) : 0;
  if (PeOffset == 0 || PeOffset + COFF_HEADER_END > ImageSize || ReadLe(Base, PeOffset, 4) != 0x00004550) {
    Fail("image-protection");
    Put(Name);
    Put(": no PE header at its image base ");
    PutHex(reinterpret_cast<UINTN>(Base));
    EndLine();
    return;
  }
  const UINT32 Sections = ReadLe(Base, PeOffset + COFF_SECTION_COUNT, 2);
  const UINT64 Table = PeOffset + COFF_HEADER_END + ReadLe(Base, PeOffset + COFF_OPTIONAL_HEADER_SIZE, 2);
  if (Table + Sections * SECTION_HEADER_SIZE > ImageSize) {
    Fail("image-protection");
    Put(Name);
    Put(": its section table lies past the image's end");
    EndLine();
    return;
  }
  BOOLEAN CodeReadOnly = WriteProtect;
  BOOLEAN DataNoExecute = TRUE;
  for (UINT32 Index = 0; Index < Sections; Index++) {
    const UINT64 Header = Table + Index * SECTION_HEADER_SIZE;
    const UINT32 Size = ReadLe(Base, Header + SECTION_VIRTUAL_SIZE, 4);
    const UINT32 Address = ReadLe(Base, Header + SECTION_VIRTUAL_ADDRESS, 4);
    const BOOLEAN Code = (ReadLe(Base, Header + SECTION_CHARACTERISTICS, 4) & SECTION_MEM_EXECUTE) != 0;
    const SECTION_PAGES Walk = WalkPages(reinterpret_cast<UINTN>(Base) + Address, Size);
    CHAR8 SectionName[9] = {};
    for (UINTN Byte = 0; Byte < 8; Byte++) {
      SectionName[Byte] = static_cast<CHAR8>(Base[Header + Byte]);
    }
    Put("FACT ");
    Put(Name);
    Put(" ");
    Put(SectionName);
    Put(Code ? " (code, " : " (data, ");
    PutDecimal(Walk.Pages);
    Put(" page(s) at ");
    PutHex(reinterpret_cast<UINTN>(Base) + Address);
    Put("): ");
    Put(!Walk.AllPresent ? "not all present, " : "");
    Put(Walk.AllReadOnly ? "read-only, " : "writable, ");
    Put(Walk.AllNoExecute ? "not executable" : "executable");
    EndLine();
    if (Code) {
      CodeReadOnly = CodeReadOnly && Walk.AllPresent && Walk.AllReadOnly;
    } else {
      DataNoExecute = DataNoExecute && Walk.AllPresent && Walk.AllNoExecute;
    }
  }
  Put("PROTECTION ");
  Put(Name);
  Put(CodeReadOnly ? " code=read-only" : " code=writable");
  Put(DataNoExecute ? " data=not-executable" : " data=executable");
  EndLine();
}

EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  Starter.BootServices->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Image));
  return Image;
}

BOOLEAN Holds(const EFI_LOADED_IMAGE_PROTOCOL &Image, const VOID *Address) {
  const UINTN Base = reinterpret_cast<UINTN>(Image.ImageBase);
  const UINTN Wanted = reinterpret_cast<UINTN>(Address);
  return Wanted >= Base && Wanted - Base < Image.ImageSize;
}

BOOLEAN Reported;
const EFI_LOADED_IMAGE_PROTOCOL *Self;   // the starter's image, looked up once

}  // namespace

VOID ReportImageProtection(const VOID *CallerAddress) {
  // Once per boot: the hook runs on every launch, and the lookup below
  // allocates, which a launch-by-launch accounting must not see.
  if (Reported) {
    return;
  }
  // The launch-cost run calls the hook from the starter's own code.
  if (Self == nullptr) {
    Self = LoadedImageOf(Starter.ImageHandle);
  }
  if (Self != nullptr && Holds(*Self, CallerAddress)) {
    return;
  }
  Reported = TRUE;
  const BOOLEAN WriteProtect = (ReadCr0() & CR0_WRITE_PROTECT) != 0;
  Put("FACT paging while the loader runs: CR0.WP ");
  Put(WriteProtect ? "set" : "clear");
  Put(", EFER.NXE ");
  Put((ReadMsr(MSR_EFER) & EFER_NO_EXECUTE_ENABLE) != 0 ? "set" : "clear");
  EndLine();
  const EFI_LOADED_IMAGE_PROTOCOL *Loader = FindLoadedImage(Holds, CallerAddress);
  if (Loader == nullptr) {
    Fail("image-protection");
    Put("no loaded image holds the pre-launch hook's caller ");
    PutHex(reinterpret_cast<UINTN>(CallerAddress));
    EndLine();
  } else {
    ReportImage("CorvaneLoader", *Loader, WriteProtect);
  }
  if (Self != nullptr) {
    ReportImage(Starter.Name != nullptr ? Starter.Name : "starter", *Self, WriteProtect);
  }
}
