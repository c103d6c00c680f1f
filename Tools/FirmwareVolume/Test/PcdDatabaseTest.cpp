// The PCD database reader on real databases and on every kind of broken one.
//
// The fixtures in PcdDatabases/ are GenPcdDb's output of the project's EDK
// II test platform (Tools/edk2-platform.sh, OvmfPkgX64 of Debian's edk2
// 2022.11-6+deb12u2, DEBUG): PEIPcdDataBase.raw (264 bytes, 25 tokens),
// DXEPcdDataBase.raw (280 bytes, 27 tokens, the board's three settings
// last) and, from the --control build without the token provider,
// DXEPcdDataBase-control.raw (248 bytes, 24 tokens). What each token is
// comes from that build's AutoGen.h files (_PCD_TOKEN_ numbers) and its
// build report (types); the layout offsets the edits use are written here
// as numbers, not taken from the reader's header.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GuidText.h"
#include "PcdDatabase.h"

namespace {

std::vector<UINT8> Fixture(const std::string &Name) {
  std::ifstream File(std::string(PCD_FIXTURES) + "/" + Name, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

void Put(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value, size_t Width) {
  if (Bytes.size() < Offset + Width) {
    Bytes.resize(Offset + Width, 0);
  }
  for (size_t Index = 0; Index < Width; Index++) {
    Bytes[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}
void Put16(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value) { Put(Bytes, Offset, Value, 2); }
void Put32(std::vector<UINT8> &Bytes, size_t Offset, UINT64 Value) { Put(Bytes, Offset, Value, 4); }

// The header's fields, by their byte offsets.
constexpr size_t VERSION = 16, LENGTH = 20, LOCAL_TABLE = 40, EX_MAP = 44, GUID_TABLE_COUNT = 72,
                 SIZE_TABLE = 56, NAME_TABLE = 64, LOCAL_COUNT = 68, EX_COUNT = 70;
// In the DXE fixture: the local token table, the DynamicEx map, the string table.
constexpr size_t DXE_LOCALS = 0x8C, DXE_EX_MAP = 0x74, DXE_STRINGS = 0x108;

std::vector<PCD_TOKEN> Both(const std::vector<UINT8> &PeiBytes, const std::vector<UINT8> &DxeBytes) {
  PCD_DATABASE Pei, Dxe;
  std::vector<PCD_TOKEN> Tokens;
  EXPECT_EQ(ReadPcdDatabase(PeiBytes, PCD_PHASE::Pei, Pei), "");
  EXPECT_EQ(ReadPcdDatabase(DxeBytes, PCD_PHASE::Dxe, Dxe), "");
  EXPECT_EQ(NumberPcdTokens(Pei, Dxe, Tokens), "");
  return Tokens;
}

struct TOKEN_FACT {
  UINT32 Number;
  const char *Pcd;  // what the build calls it, for the failure message
  const char *Datum;
  UINT32 Size;
  const char *Storage;
  const char *Phase;
  const char *TokenSpace;  // DynamicEx ones
  UINT32 ExTokenNumber;
};

TEST(PcdDatabase, TestPlatformTokensReadAsTheBuildNumbersAndTypesThem) {
  const std::vector<PCD_TOKEN> Tokens = Both(Fixture("PEIPcdDataBase.raw"), Fixture("DXEPcdDataBase.raw"));
  ASSERT_EQ(Tokens.size(), 52u);
  const char *MDE_MODULE = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";
  const char *BOARD = "5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48";
  const TOKEN_FACT Facts[] = {
      {1, "PcdAcpiS3Enable", "BOOLEAN", 1, "default value", "PEI", nullptr, 0},
      {2, "PcdEmuVariableNvStoreReserved", "UINT64", 8, "default value", "PEI", nullptr, 0},
      {9, "PcdOptionRomImageVerificationPolicy", "UINT32", 4, "default value", "PEI", nullptr, 0},
      {14, "PcdOvmfHostBridgePciDevId", "UINT16", 2, "default value", "PEI", nullptr, 0},
      {23, "PcdNvStoreDefaultValueBuffer", "VOID*", 1, "string", "PEI", MDE_MODULE, 0x30005},
      {24, "PcdSetNvStoreDefaultId", "UINT16", 2, "default value", "PEI", MDE_MODULE, 0x30004},
      {25, "PcdVpdBaseAddress64", "UINT64", 8, "default value", "PEI", MDE_MODULE, 0x30006},
      {26, "PcdConOutColumn", "UINT32", 4, "default value", "DXE", nullptr, 0},
      {37, "PcdSmbiosDocRev", "UINT8", 1, "default value", "DXE", nullptr, 0},
      {39, "PcdTestKeyUsed", "BOOLEAN", 1, "default value", "DXE", nullptr, 0},
      {43, "PcdPlatformBootTimeOut", "UINT16", 2, "default value", "DXE", nullptr, 0},
      {49, "PcdVideoResolutionSource", "UINT8", 1, "default value", "DXE", nullptr, 0},
      {50, "PcdLoaderSetting831", "UINT8", 1, "default value", "DXE", BOARD, 0x33F},
      {51, "PcdLoaderSetting832", "UINT8", 1, "default value", "DXE", BOARD, 0x340},
      {52, "PcdLoaderSetting833", "UINT8", 1, "default value", "DXE", BOARD, 0x341},
  };
  for (const TOKEN_FACT &Fact : Facts) {
    SCOPED_TRACE(std::to_string(Fact.Number) + " " + Fact.Pcd);
    const PCD_TOKEN &Token = Tokens[Fact.Number - 1];
    EXPECT_EQ(Token.Number, Fact.Number);
    EXPECT_STREQ(PcdDatumName(Token.Local.Datum), Fact.Datum);
    EXPECT_EQ(Token.Local.Size, Fact.Size);
    EXPECT_STREQ(PcdStorageName(Token.Local.Storage), Fact.Storage);
    EXPECT_STREQ(PcdPhaseName(Token.Phase), Fact.Phase);
    EXPECT_EQ(Token.IsEx, Fact.TokenSpace != nullptr);
    if (Fact.TokenSpace != nullptr) {
      EXPECT_EQ(FormatGuid(Token.TokenSpace), Fact.TokenSpace);
      EXPECT_EQ(Token.ExTokenNumber, Fact.ExTokenNumber);
    }
  }
  // The report's value {0x0}: one byte now, one at most.
  EXPECT_EQ(Tokens[22].Local.CurrentSize, 1u);
  EXPECT_EQ(Tokens[25].Local.LocalNumber, 1u);
  EXPECT_EQ(Tokens[51].Local.LocalNumber, 27u);
}

TEST(PcdDatabase, ControlBuildNumbersTokensWithoutTheBoardSettings) {
  const std::vector<PCD_TOKEN> Tokens = Both(Fixture("PEIPcdDataBase.raw"), Fixture("DXEPcdDataBase-control.raw"));
  ASSERT_EQ(Tokens.size(), 49u);
  for (const PCD_TOKEN &Token : Tokens) {
    EXPECT_EQ(Token.IsEx, Token.Number >= 23 && Token.Number <= 25) << Token.Number;
  }
}

// The DXE fixture with a token in HII storage (token 1, the variable
// "Setup" of the board's token space at offset 0x10), one in VPD (token 2,
// at 0x20), and a name table, all appended after its 280 bytes.
std::vector<UINT8> DxeWithHiiVpdAndNames() {
  std::vector<UINT8> Bytes = Fixture("DXEPcdDataBase.raw");
  Put32(Bytes, DXE_LOCALS, 0x81000118);      // HII, UINT8, head at 0x118
  Put32(Bytes, DXE_LOCALS + 4, 0x44000130);  // VPD, UINT32, head at 0x130
  Put32(Bytes, 0x118, 0x138 - DXE_STRINGS);  // the head: name, default value, GUID 0, offset 0x10, attributes 7
  Put32(Bytes, 0x11C, 0);
  Put16(Bytes, 0x120, 0);
  Put16(Bytes, 0x122, 0x10);
  Put32(Bytes, 0x124, 7);
  Put32(Bytes, 0x128, 0);
  Put32(Bytes, 0x130, 0x20);
  const std::u16string Variable = u"Setup";
  for (size_t Index = 0; Index <= Variable.size(); Index++) {
    Put16(Bytes, 0x138 + 2 * Index, Index < Variable.size() ? Variable[Index] : 0);
  }
  // 27 name entries at 0x150: token 1 gets "gBoard" "PcdHii", the others "gOther" "PcdRest".
  const size_t Names = 0x150, Strings = Names + 27 * 8;
  const std::string Text = std::string("gBoard") + '\0' + "PcdHii" + '\0' + "gOther" + '\0' + "PcdRest" + '\0';
  for (size_t Index = 0; Index < 27; Index++) {
    Put32(Bytes, Names + 8 * Index, Strings - DXE_STRINGS + (Index == 0 ? 0 : 14));
    Put32(Bytes, Names + 8 * Index + 4, Strings - DXE_STRINGS + (Index == 0 ? 7 : 21));
  }
  for (size_t Index = 0; Index < Text.size(); Index++) {
    Bytes.push_back(static_cast<UINT8>(Text[Index]));
  }
  Put32(Bytes, NAME_TABLE, Names);
  Put32(Bytes, LENGTH, Bytes.size());
  return Bytes;
}

// Debian's OVMF has such a token in its DXE database: an HII variable
// whose default is a string, storage bits 0x9 (HII and string) together.
TEST(PcdDatabase, AnHiiTokenWithAStringDefaultIsAnHiiToken) {
  std::vector<UINT8> Bytes = DxeWithHiiVpdAndNames();
  Put32(Bytes, DXE_LOCALS, 0x91000118);  // HII and string, UINT8, head at 0x118
  PCD_DATABASE Dxe;
  ASSERT_EQ(ReadPcdDatabase(Bytes, PCD_PHASE::Dxe, Dxe), "");
  EXPECT_STREQ(PcdStorageName(Dxe.Tokens[0].Storage), "HII variable");
  EXPECT_EQ(Dxe.Tokens[0].VariableName, "Setup");
}

TEST(PcdDatabase, HiiAndVpdTokensCarryTheirVariableAndOffsetAndTheNameTableNamesEveryToken) {
  PCD_DATABASE Dxe;
  ASSERT_EQ(ReadPcdDatabase(DxeWithHiiVpdAndNames(), PCD_PHASE::Dxe, Dxe), "");
  ASSERT_TRUE(Dxe.HasNameTable);
  const PCD_LOCAL_TOKEN &Hii = Dxe.Tokens[0];
  EXPECT_STREQ(PcdStorageName(Hii.Storage), "HII variable");
  EXPECT_STREQ(PcdDatumName(Hii.Datum), "UINT8");
  EXPECT_EQ(Hii.VariableName, "Setup");
  EXPECT_EQ(FormatGuid(Hii.VariableGuid), "5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48");
  EXPECT_EQ(Hii.VariableOffset, 0x10);
  EXPECT_EQ(Hii.VariableAttributes, 7u);
  EXPECT_EQ(Hii.Name, "gBoard.PcdHii");
  const PCD_LOCAL_TOKEN &Vpd = Dxe.Tokens[1];
  EXPECT_STREQ(PcdStorageName(Vpd.Storage), "VPD");
  EXPECT_STREQ(PcdDatumName(Vpd.Datum), "UINT32");
  EXPECT_EQ(Vpd.VpdOffset, 0x20u);
  EXPECT_EQ(Dxe.Tokens[26].Name, "gOther.PcdRest");
}

TEST(PcdDatabase, SectionPaddingAfterTheDatabaseIsNotPartOfIt) {
  std::vector<UINT8> Bytes = Fixture("DXEPcdDataBase.raw");
  Bytes.resize(Bytes.size() + 7, 0xFF);
  PCD_DATABASE Dxe;
  ASSERT_EQ(ReadPcdDatabase(Bytes, PCD_PHASE::Dxe, Dxe), "");
  EXPECT_EQ(Dxe.Length, 280u);
  EXPECT_EQ(Dxe.Tokens.size(), 27u);
}

struct BROKEN {
  const char *What;
  const char *Fixture;
  void (*Edit)(std::vector<UINT8> &);
  const char *Error;
};

const BROKEN BrokenDatabases[] = {
    {"empty", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B.clear(); }, "no database signature at its start"},
    {"shorter than the signature", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B.resize(15); },
     "no database signature at its start"},
    {"another signature", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B[3] ^= 1; },
     "no database signature at its start"},
    {"cut inside the header", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B.resize(40); },
     "its 40 bytes end within the 80-byte header that follows its database signature"},
    {"cut one byte short of the header", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B.resize(79); },
     "its 79 bytes end within the 80-byte header"},
    {"another layout version", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, VERSION, 6); },
     "its layout version is 6, not 7"},
    {"cut inside its tables", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { B.resize(200); },
     "its header gives it 280 bytes, and it has 200"},
    {"a length shorter than the header", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, LENGTH, 79); },
     "its header gives it 79 bytes, and it has 280"},
    {"the largest length", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, LENGTH, 0xFFFFFFFF); },
     "its header gives it 4294967295 bytes"},
    {"a token table offset that wraps", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put32(B, LOCAL_TABLE, 0xFFFFFFF0); },
     "its local token table (27 entries at offset 0xFFFFFFF0) runs past its 280 bytes"},
    {"the largest token count", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put16(B, LOCAL_COUNT, 0xFFFF); },
     "its local token table (65535 entries at offset 0x8C) runs past its 280 bytes"},
    {"a DynamicEx map at the end", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, EX_MAP, 0x110); },
     "its DynamicEx map (3 entries at offset 0x110) runs past its 280 bytes"},
    {"the largest DynamicEx count", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put16(B, EX_COUNT, 0xFFFF); },
     "its DynamicEx map (65535 entries at offset 0x74)"},
    {"the largest GUID count", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put16(B, GUID_TABLE_COUNT, 0xFFFF); },
     "its GUID table (65535 entries at offset 0xF8) runs past"},
    {"a name table past the end", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, NAME_TABLE, 0x117); },
     "its name table (27 entries at offset 0x117) runs past its 280 bytes"},
    {"names that run off the end", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, NAME_TABLE, 0x28); },
     "its token 1 (entry 0x04000148) has a name in the name table that does not end within its 280 bytes"},
    {"a DynamicEx entry naming a GUID it lacks", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put16(B, DXE_EX_MAP + 6, 1); }, "its DynamicEx entry 1 (0x33F) names GUID 1 of 1"},
    {"a DynamicEx entry naming token 0", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put16(B, DXE_EX_MAP + 4, 0); }, "its DynamicEx entry 1 (0x33F) names token 0"},
    {"a PEI DynamicEx entry past its tokens", "PEIPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put16(B, 0x6C + 4, 26); },
     "its DynamicEx entry 1 (0x30005) names token 26, and it has tokens 1 to 25"},
    {"HII and VPD storage at once", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0xC1000148); },
     "its token 1 (entry 0xC1000148) names no storage"},
    {"datum type 3", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0x03000148); },
     "its token 1 (entry 0x03000148) names no datum type"},
    {"a 16-bit BOOLEAN", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0x02100148); },
     "its token 1 (entry 0x02100148) is BOOLEAN but not 8-bit"},
    {"a value past the zero-initialised part", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0x0400015F); },
     "its token 1 (entry 0x0400015F) has its value past its 280 bytes and 74 zero-initialised ones"},
    {"an HII head past the end", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0x81000110); },
     "its token 1 (entry 0x81000110) has its variable's head past its 280 bytes"},
    {"an HII variable naming a GUID it lacks", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) {
       Put32(B, DXE_LOCALS, 0x81000050);
       Put16(B, 0x58, 1);
     },
     "names GUID 1 of 1 for its variable"},
    {"an HII variable name that runs off the end", "DXEPcdDataBase.raw",
     [](std::vector<UINT8> &B) {
       Put32(B, DXE_LOCALS, 0x81000050);
       Put32(B, 0x50, 0x0F);
       Put16(B, 0x58, 0);
     },
     "its token 1 (entry 0x81000050) has a variable name at offset 0x117 that does not end within its 280 bytes"},
    {"a VPD head past the end", "DXEPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, DXE_LOCALS, 0x41000116); },
     "its token 1 (entry 0x41000116) has its head past its 280 bytes"},
    {"VOID* sizes past the end", "PEIPcdDataBase.raw", [](std::vector<UINT8> &B) { Put32(B, SIZE_TABLE, 0x106); },
     "its token 23 (entry 0x100000F8) is VOID*, and its sizes at offset 0x106 lie past its 264 bytes"},
};

TEST(PcdDatabase, BrokenDatabasesAreRefusedWithWhereAndWhy) {
  for (const BROKEN &Case : BrokenDatabases) {
    SCOPED_TRACE(Case.What);
    std::vector<UINT8> Bytes = Fixture(Case.Fixture);
    ASSERT_FALSE(Bytes.empty());
    Case.Edit(Bytes);
    PCD_DATABASE Database;
    Database.Length = 1;
    const PCD_PHASE Phase = std::string(Case.Fixture) == "PEIPcdDataBase.raw" ? PCD_PHASE::Pei : PCD_PHASE::Dxe;
    const std::string Error = ReadPcdDatabase(Bytes, Phase, Database);
    EXPECT_NE(Error.find(Case.Error), std::string::npos) << Error;
    EXPECT_TRUE(Database.Tokens.empty());
    EXPECT_EQ(Database.Length, 0u);
  }
}

TEST(PcdDatabase, DxeDynamicExEntriesMustNameADxeToken) {
  PCD_DATABASE Pei, Dxe;
  ASSERT_EQ(ReadPcdDatabase(Fixture("PEIPcdDataBase.raw"), PCD_PHASE::Pei, Pei), "");
  for (const UINT16 Number : {UINT16(3), UINT16(25), UINT16(53), UINT16(0xFFFF)}) {
    std::vector<UINT8> Bytes = Fixture("DXEPcdDataBase.raw");
    Put16(Bytes, DXE_EX_MAP + 4, Number);
    ASSERT_EQ(ReadPcdDatabase(Bytes, PCD_PHASE::Dxe, Dxe), "");
    std::vector<PCD_TOKEN> Tokens(1);
    EXPECT_EQ(NumberPcdTokens(Pei, Dxe, Tokens),
              "the DXE database's DynamicEx 0x33F of token space 5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48 names token " +
                  std::to_string(Number) + ", and its tokens are 26 to 52");
    EXPECT_TRUE(Tokens.empty());
  }
}

}  // namespace
