// CorvanePcdTokens on the fake firmware's PCD database, as a board has one:
// a few plain dynamic PCDs (8-bit ones at 1, 830 and 834, a 32-bit one at
// 2) and the board's three 8-bit DynamicEx settings at local numbers 40 to
// 42. Built twice: with the shipped settings (token space
// 5E0A3C71-9B2D-4F86-A4C3-7D19E2B05F48, numbers 0x33F to 0x341) and, with
// CORVANE_OTHER_NUMBERS, with settings numbered 0x3, 0x7 and 0x1F2 in token
// space 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0. The PCD protocol's GUID and
// its entries' byte offsets are written here, not taken from the headers.
#include <gtest/gtest.h>

#include <tuple>

#include "FakeFirmware.h"

extern "C" EFI_STATUS EFIAPI PcdTokensEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr EFI_GUID PCD_PROTOCOL = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
#ifdef CORVANE_OTHER_NUMBERS
constexpr EFI_GUID BOARD_SPACE = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
constexpr UINTN SETTING_NUMBERS[] = {0x3, 0x7, 0x1F2};
#else
constexpr EFI_GUID BOARD_SPACE = {0x5E0A3C71, 0x9B2D, 0x4F86, {0xA4, 0xC3, 0x7D, 0x19, 0xE2, 0xB0, 0x5F, 0x48}};
constexpr UINTN SETTING_NUMBERS[] = {0x33F, 0x340, 0x341};
#endif

// The PCD protocol's entries by byte offset.
constexpr UINTN GET8 = 8, GET_SIZE = 56, SET8 = 120, ENTRY_COUNT = 31;
using GET8_ENTRY = UINT8(EFIAPI *)(UINTN);
using GET_SIZE_ENTRY = UINTN(EFIAPI *)(UINTN);
using SET8_ENTRY = EFI_STATUS(EFIAPI *)(UINTN, UINT8);

template <typename ENTRY>
ENTRY EntryAt(VOID *Interface, UINTN ByteOffset) {
  return reinterpret_cast<ENTRY>(static_cast<VOID **>(Interface)[ByteOffset / 8]);
}

class PcdTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto &[Local, Size, Value] : {std::tuple{1, 1, 0x11}, {2, 4, 0x22222222}, {830, 1, 0x30}, {834, 1, 0x34}}) {
      Firmware.PcdDatabase[Local].Size = Size;
      Firmware.PcdDatabase[Local].Value = Value;
    }
    for (UINTN Index = 0; Index < 3; Index++) {
      Firmware.PcdDatabase[40 + Index] = {1, 0, BOARD_SPACE, SETTING_NUMBERS[Index]};
    }
    Firmware.InstallPcdDatabase();
    VOID *Interface = nullptr;
    ASSERT_EQ(Firmware.LocateProtocol(&PCD_PROTOCOL, &Interface), EFI_SUCCESS);
    Original = Interface;
    for (UINTN Index = 0; Index < ENTRY_COUNT; Index++) Before[Index] = static_cast<VOID **>(Interface)[Index];
    ASSERT_EQ(PcdTokensEntry(nullptr, Firmware.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(Firmware.LocateProtocol(&PCD_PROTOCOL, &Front), EFI_SUCCESS);
  }

  void TearDown() override {
    EXPECT_EQ(Firmware.OutstandingAllocations(), 0u) << "the handle buffer is freed";
    EXPECT_TRUE(Firmware.Faults.empty()) << Firmware.Faults.front();
  }

  UINT64 ValueOf(UINTN Local) { return Firmware.PcdDatabase.at(Local).Value; }

  Fake::FakeFirmware Firmware;
  VOID *Original = nullptr;
  VOID *Before[ENTRY_COUNT] = {};
  VOID *Front = nullptr;
};

TEST_F(PcdTokensTest, TokensOf831To833AreTheBoardsSettings) {
  ASSERT_NE(Front, Original) << "LocateProtocol finds the provider's interface";
  for (UINTN Index = 0; Index < 3; Index++) {
    const UINTN Token = 831 + Index;
    const UINT8 Value = static_cast<UINT8>(0xA0 + Index);
    SCOPED_TRACE(Token);
    EXPECT_EQ(EntryAt<SET8_ENTRY>(Front, SET8)(Token, Value), EFI_SUCCESS);
    EXPECT_EQ(ValueOf(40 + Index), Value) << "the setting in the firmware's database";
    EXPECT_EQ(EntryAt<GET8_ENTRY>(Front, GET8)(Token), Value);
    EXPECT_EQ(EntryAt<GET_SIZE_ENTRY>(Front, GET_SIZE)(Token), 1u);
  }
  EXPECT_EQ(ValueOf(830), 0x30u);
  EXPECT_EQ(ValueOf(834), 0x34u);
}

// Set8 of every other token is the firmware's, with its status: a driver
// that sets a plain token after the provider ran changes the database.
TEST_F(PcdTokensTest, EveryOtherTokenIsTheFirmwaresOwn) {
  struct CASE {
    UINTN Token;
    UINT8 Value;
    EFI_STATUS Status;
    UINT64 After;  // the token's value in the database afterwards
  };
  const CASE Cases[] = {
      {1, 0x5A, EFI_SUCCESS, 0x5A},
      {830, 0x09, EFI_SUCCESS, 0x09},
      {834, 0x0A, EFI_SUCCESS, 0x0A},
      {2, 0x01, EFI_INVALID_PARAMETER, 0x22222222},  // a 32-bit PCD
      {900, 0x01, EFI_NOT_FOUND, 0},                 // none in the database
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Token);
    EXPECT_EQ(EntryAt<SET8_ENTRY>(Front, SET8)(Case.Token, Case.Value), Case.Status);
    if (Case.Token != 900) EXPECT_EQ(ValueOf(Case.Token), Case.After);
  }
  EXPECT_EQ(EntryAt<GET8_ENTRY>(Front, GET8)(1), 0x5A);
  EXPECT_EQ(EntryAt<GET_SIZE_ENTRY>(Front, GET_SIZE)(2), 4u);
  for (UINTN Index = 0; Index < 3; Index++) EXPECT_EQ(ValueOf(40 + Index), 0u) << "setting " << Index;
}

// Every entry but Get8, GetSize and Set8 is the firmware's, and the
// firmware's own interface, which drivers that looked it up earlier keep,
// is as it was.
TEST_F(PcdTokensTest, EveryOtherEntryIsTheFirmwaresAndItsInterfaceStaysAsItWas) {
  for (UINTN Index = 0; Index < ENTRY_COUNT; Index++) {
    const bool Served = Index * 8 == GET8 || Index * 8 == GET_SIZE || Index * 8 == SET8;
    const VOID *Entry = static_cast<VOID **>(Front)[Index];
    EXPECT_EQ(Entry == Before[Index], !Served) << "entry at byte " << Index * 8;
    EXPECT_EQ(static_cast<VOID **>(Original)[Index], Before[Index]) << "the firmware's entry at byte " << Index * 8;
  }
}

TEST(PcdTokensWithoutPcd, InstallsNothingAndEndsWithNotFound) {
  Fake::FakeFirmware Firmware;
  EXPECT_EQ(PcdTokensEntry(nullptr, Firmware.SystemTable()), EFI_NOT_FOUND);
  VOID *Interface = nullptr;
  EXPECT_EQ(Firmware.LocateProtocol(&PCD_PROTOCOL, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.OutstandingAllocations(), 0u);
}

}  // namespace
