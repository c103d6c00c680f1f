// The PCD database reader. Every offset and count comes from the blob, so
// each read goes through In(), in 64-bit arithmetic that 32-bit offsets
// and 16-bit counts cannot overflow.
#include "PcdDatabase.h"

#include <cstdio>
#include <cstring>

#include "ByteFields.h"
#include "GuidText.h"

namespace {

constexpr UINTN HEADER_SIZE = sizeof(PCD_DATABASE_HEADER);

// Whether Size bytes at Offset end by Limit.
bool Fits(UINT64 Offset, UINT64 Size, UINT64 Limit) { return Offset <= Limit && Size <= Limit - Offset; }

struct BLOB {
  const std::vector<UINT8> &Bytes;
  UINT64 Limit;  // the database's Length, within Bytes

  bool In(UINT64 Offset, UINT64 Size) const { return Fits(Offset, Size, Limit); }
  UINT64 Field(UINT64 Offset, UINTN Width) const { return ReadLe(Bytes, static_cast<UINTN>(Offset), Width); }
};

std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Entry32(UINT32 Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

std::string Plural(UINT64 Count, const char *One, const char *Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// Where a table of Count records of Size bytes at Offset must fit.
std::string CheckTable(const BLOB &Blob, const char *What, UINT64 Offset, UINT64 Count, UINT64 Size) {
  if (Blob.In(Offset, Count * Size)) {
    return "";
  }
  return std::string("its ") + What + " (" + Plural(Count, "entry", "entries") + " at offset " + Hex(Offset) +
         ") runs past its " + std::to_string(Blob.Limit) + " bytes";
}

// A NUL-terminated string of Unit-byte characters at Offset, as UTF-8:
// ASCII for the name table, UCS-2 for variable names (a surrogate, which
// UCS-2 cannot hold, reads as U+FFFD).
bool ReadString(const BLOB &Blob, UINT64 Offset, UINTN Unit, std::string &Text) {
  Text.clear();
  for (UINT64 At = Offset; Blob.In(At, Unit); At += Unit) {
    UINT32 Code = static_cast<UINT32>(Blob.Field(At, Unit));
    if (Code == 0) {
      return true;
    }
    if (Code >= 0xD800 && Code <= 0xDFFF) {
      Code = 0xFFFD;
    }
    if (Code < 0x80) {
      Text += static_cast<char>(Code);
    } else if (Code < 0x800) {
      Text += static_cast<char>(0xC0 | (Code >> 6));
      Text += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      Text += static_cast<char>(0xE0 | (Code >> 12));
      Text += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Text += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return false;
}

std::string TokenError(UINT32 Number, UINT32 Entry, const std::string &Problem) {
  return "its token " + std::to_string(Number) + " (entry " + Entry32(Entry) + ") " + Problem;
}

// Fills Token from its local table entry; Pointers counts the VOID* tokens
// before it, whose sizes come first in the size table.
std::string ReadToken(const BLOB &Blob, const PCD_DATABASE_HEADER &Header, UINT32 Number, UINT32 Entry,
                      UINT64 &Pointers, PCD_LOCAL_TOKEN &Token) {
  Token.LocalNumber = Number;
  Token.Entry = Entry;
  Token.Offset = Entry & PCD_DATABASE_OFFSET_MASK;
  switch (Entry & PCD_TYPE_ALL_SET) {
    case 0: Token.Storage = PCD_STORAGE::Default; break;
    // An HII token whose default is a string (a VOID* one) has both bits.
    case PCD_TYPE_HII:
    case PCD_TYPE_HII | PCD_TYPE_STRING: Token.Storage = PCD_STORAGE::Hii; break;
    case PCD_TYPE_VPD: Token.Storage = PCD_STORAGE::Vpd; break;
    case PCD_TYPE_STRING: Token.Storage = PCD_STORAGE::String; break;
    default: return TokenError(Number, Entry, "names no storage (bits 28 to 31)");
  }
  const UINT32 Datum = (Entry & PCD_DATUM_TYPE_ALL_SET) >> PCD_DATUM_TYPE_SHIFT;
  const bool Boolean = (Entry & PCD_DATUM_TYPE_UINT8_BOOLEAN) != 0;
  if (Boolean && Datum != 1) {
    return TokenError(Number, Entry, "is BOOLEAN but not 8-bit");
  }
  switch (Datum) {
    case 0: Token.Datum = PCD_DATUM::Pointer; break;
    case 1: Token.Datum = Boolean ? PCD_DATUM::Boolean : PCD_DATUM::Uint8; break;
    case 2: Token.Datum = PCD_DATUM::Uint16; break;
    case 4: Token.Datum = PCD_DATUM::Uint32; break;
    case 8: Token.Datum = PCD_DATUM::Uint64; break;
    default: return TokenError(Number, Entry, "names no datum type (bits 24 to 27)");
  }
  if (Token.Datum == PCD_DATUM::Pointer) {
    // Two 16-bit sizes per VOID* token: the largest, then the current one
    // (a VPD value is always as large as it may be).
    const UINT64 At = UINT64(Header.SizeTableOffset) + 4 * Pointers;
    if (!Blob.In(At, 4)) {
      return TokenError(Number, Entry, "is VOID*, and its sizes at offset " + Hex(At) + " lie past its " +
                                           std::to_string(Blob.Limit) + " bytes");
    }
    Pointers++;
    Token.Size = static_cast<UINT32>(Blob.Field(At, 2));
    Token.CurrentSize = Token.Storage == PCD_STORAGE::Vpd ? Token.Size : static_cast<UINT32>(Blob.Field(At + 2, 2));
  } else {
    Token.Size = Datum;
    Token.CurrentSize = Datum;
  }

  switch (Token.Storage) {
    case PCD_STORAGE::Default:
      // Values that start as zero lie past Length, in the part the PCD
      // driver adds and clears.
      if (!Fits(Token.Offset, Token.Size, Blob.Limit + Header.UninitDataBaseSize)) {
        return TokenError(Number, Entry,
                          "has its value past its " + std::to_string(Blob.Limit) + " bytes and " +
                              std::to_string(Header.UninitDataBaseSize) + " zero-initialised ones");
      }
      break;
    case PCD_STORAGE::Hii: {
      if (!Blob.In(Token.Offset, sizeof(PCD_VARIABLE_HEAD))) {
        return TokenError(Number, Entry, "has its variable's head past its " + std::to_string(Blob.Limit) + " bytes");
      }
      const UINT64 Head = Token.Offset;
      const UINT64 Guid = Blob.Field(Head + offsetof(PCD_VARIABLE_HEAD, GuidTableIndex), 2);
      if (Guid >= Header.GuidTableCount) {
        return TokenError(Number, Entry, "names GUID " + std::to_string(Guid) + " of " +
                                             std::to_string(Header.GuidTableCount) + " for its variable");
      }
      Token.VariableGuid = GuidAt(Blob.Bytes, static_cast<UINTN>(Header.GuidTableOffset + 16 * Guid));
      Token.VariableOffset = static_cast<UINT16>(Blob.Field(Head + offsetof(PCD_VARIABLE_HEAD, Offset), 2));
      Token.VariableAttributes = static_cast<UINT32>(Blob.Field(Head + offsetof(PCD_VARIABLE_HEAD, Attributes), 4));
      const UINT64 Name = UINT64(Header.StringTableOffset) + Blob.Field(Head, 4);
      if (!ReadString(Blob, Name, 2, Token.VariableName)) {
        return TokenError(Number, Entry,
                          "has a variable name at offset " + Hex(Name) + " that does not end within its " +
                              std::to_string(Blob.Limit) + " bytes");
      }
      break;
    }
    case PCD_STORAGE::Vpd:
    case PCD_STORAGE::String:
      if (!Blob.In(Token.Offset, 4)) {
        return TokenError(Number, Entry, "has its head past its " + std::to_string(Blob.Limit) + " bytes");
      }
      if (Token.Storage == PCD_STORAGE::Vpd) {
        Token.VpdOffset = static_cast<UINT32>(Blob.Field(Token.Offset, 4));
      }
      break;
  }
  return "";
}

}  // namespace

std::string ReadPcdDatabase(const std::vector<UINT8> &Bytes, PCD_PHASE Phase, PCD_DATABASE &Database) {
  Database = PCD_DATABASE{};
  PCD_DATABASE Read;
  Read.Phase = Phase;
  if (Bytes.size() < sizeof(EFI_GUID) || !GuidEquals(GuidAt(Bytes, 0), PCD_DATABASE_SIGNATURE)) {
    return "no database signature at its start";
  }
  if (Bytes.size() < HEADER_SIZE) {
    return "its " + Plural(Bytes.size(), "byte", "bytes") + " end within the " + std::to_string(HEADER_SIZE) +
           "-byte header that follows its database signature";
  }
  PCD_DATABASE_HEADER Header;
  std::memcpy(&Header, Bytes.data(), HEADER_SIZE);
  if (Header.BuildVersion != PCD_DATABASE_VERSION) {
    return "its layout version is " + std::to_string(Header.BuildVersion) + ", not " +
           std::to_string(PCD_DATABASE_VERSION) + ", the one read here";
  }
  if (Header.Length < HEADER_SIZE || Header.Length > Bytes.size()) {
    return "its header gives it " + Plural(Header.Length, "byte", "bytes") + ", and it has " +
           std::to_string(Bytes.size());
  }
  const BLOB Blob{Bytes, Header.Length};
  Read.Length = Header.Length;

  const UINT64 Count = Header.LocalTokenCount;
  std::string Error = CheckTable(Blob, "local token table", Header.LocalTokenNumberTableOffset, Count, 4);
  if (Error.empty()) {
    Error = CheckTable(Blob, "DynamicEx map", Header.ExMapTableOffset, Header.ExTokenCount,
                       sizeof(PCD_DYNAMICEX_MAPPING));
  }
  if (Error.empty()) {
    Error = CheckTable(Blob, "GUID table", Header.GuidTableOffset, Header.GuidTableCount, sizeof(EFI_GUID));
  }
  Read.HasNameTable = Header.PcdNameTableOffset != 0;
  if (Error.empty() && Read.HasNameTable) {
    Error = CheckTable(Blob, "name table", Header.PcdNameTableOffset, Count, sizeof(PCD_NAME_INDEX));
  }
  if (!Error.empty()) {
    return Error;
  }

  UINT64 Pointers = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    PCD_LOCAL_TOKEN Token;
    const UINT32 Entry = static_cast<UINT32>(Blob.Field(Header.LocalTokenNumberTableOffset + 4 * UINT64(Index), 4));
    Error = ReadToken(Blob, Header, Index + 1, Entry, Pointers, Token);
    if (Error.empty() && Read.HasNameTable) {
      const UINT64 At = Header.PcdNameTableOffset + sizeof(PCD_NAME_INDEX) * UINT64(Index);
      std::string Space, Name;
      const UINT64 Strings = Header.StringTableOffset;
      if (!ReadString(Blob, Strings + Blob.Field(At, 4), 1, Space) ||
          !ReadString(Blob, Strings + Blob.Field(At + 4, 4), 1, Name)) {
        Error = TokenError(Index + 1, Entry, "has a name in the name table that does not end within its " +
                                                 std::to_string(Blob.Limit) + " bytes");
      }
      Token.Name = Space + "." + Name;
    }
    if (!Error.empty()) {
      return Error;
    }
    Read.Tokens.push_back(Token);
  }

  for (UINT32 Index = 0; Index < Header.ExTokenCount; Index++) {
    const UINT64 At = Header.ExMapTableOffset + sizeof(PCD_DYNAMICEX_MAPPING) * UINT64(Index);
    PCD_EX_TOKEN Ex;
    Ex.ExTokenNumber = static_cast<UINT32>(Blob.Field(At, 4));
    Ex.TokenNumber = static_cast<UINT32>(Blob.Field(At + offsetof(PCD_DYNAMICEX_MAPPING, TokenNumber), 2));
    const UINT64 Guid = Blob.Field(At + offsetof(PCD_DYNAMICEX_MAPPING, ExGuidIndex), 2);
    const std::string What = "its DynamicEx entry " + std::to_string(Index + 1) + " (" + Hex(Ex.ExTokenNumber) + ")";
    if (Guid >= Header.GuidTableCount) {
      return What + " names GUID " + std::to_string(Guid) + " of " + std::to_string(Header.GuidTableCount);
    }
    Ex.TokenSpace = GuidAt(Bytes, static_cast<UINTN>(Header.GuidTableOffset + 16 * Guid));
    // The PEI database numbers its own tokens from 1; the DXE database's
    // numbers count the PEI database's first, checked with both at hand.
    if (Ex.TokenNumber == 0 || (Phase == PCD_PHASE::Pei && Ex.TokenNumber > Count)) {
      return What + " names token " + std::to_string(Ex.TokenNumber) + ", and it has tokens 1 to " +
             std::to_string(Count);
    }
    Read.ExTokens.push_back(Ex);
  }
  Database = std::move(Read);
  return "";
}

std::string NumberPcdTokens(const PCD_DATABASE &Pei, const PCD_DATABASE &Dxe, std::vector<PCD_TOKEN> &Tokens) {
  Tokens.clear();
  std::vector<PCD_TOKEN> Numbered;
  for (const PCD_DATABASE *Database : {&Pei, &Dxe}) {
    for (const PCD_LOCAL_TOKEN &Local : Database->Tokens) {
      PCD_TOKEN Token;
      Token.Number = static_cast<UINT32>(Numbered.size() + 1);
      Token.Phase = Database->Phase;
      Token.Local = Local;
      Numbered.push_back(Token);
    }
  }
  const UINT64 PeiCount = Pei.Tokens.size();
  for (const PCD_DATABASE *Database : {&Pei, &Dxe}) {
    const UINT64 First = Database == &Pei ? 1 : PeiCount + 1;
    const UINT64 Last = Database == &Pei ? PeiCount : Numbered.size();
    for (const PCD_EX_TOKEN &Ex : Database->ExTokens) {
      if (Ex.TokenNumber < First || Ex.TokenNumber > Last) {
        return std::string("the ") + PcdPhaseName(Database->Phase) + " database's DynamicEx " +
               Hex(Ex.ExTokenNumber) + " of token space " + FormatGuid(Ex.TokenSpace) + " names token " +
               std::to_string(Ex.TokenNumber) + ", and its tokens are " + std::to_string(First) + " to " +
               std::to_string(Last);
      }
      PCD_TOKEN &Token = Numbered[Ex.TokenNumber - 1];
      Token.IsEx = true;
      Token.TokenSpace = Ex.TokenSpace;
      Token.ExTokenNumber = Ex.ExTokenNumber;
    }
  }
  Tokens = std::move(Numbered);
  return "";
}

const char *PcdDatumName(PCD_DATUM Datum) {
  switch (Datum) {
    case PCD_DATUM::Uint8: return "UINT8";
    case PCD_DATUM::Uint16: return "UINT16";
    case PCD_DATUM::Uint32: return "UINT32";
    case PCD_DATUM::Uint64: return "UINT64";
    case PCD_DATUM::Boolean: return "BOOLEAN";
    case PCD_DATUM::Pointer: return "VOID*";
  }
  return "?";
}

const char *PcdStorageName(PCD_STORAGE Storage) {
  switch (Storage) {
    case PCD_STORAGE::Default: return "default value";
    case PCD_STORAGE::Hii: return "HII variable";
    case PCD_STORAGE::Vpd: return "VPD";
    case PCD_STORAGE::String: return "string";
  }
  return "?";
}

const char *PcdPhaseName(PCD_PHASE Phase) { return Phase == PCD_PHASE::Pei ? "PEI" : "DXE"; }
