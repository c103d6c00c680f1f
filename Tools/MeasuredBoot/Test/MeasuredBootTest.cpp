// The host side of measured boot: the SHA-256 wrapper against the published
// test vectors (FIPS 180-2's examples and the NIST set), whole and fed in
// pieces, and the event log reader against every truncation of a small log.
#include <gtest/gtest.h>

#include "EventLog.h"
#include "Sha256.h"

namespace {

struct VECTOR {
  std::string Message;
  const char *Digest;
};

TEST(Sha256, GivesThePublishedDigests) {
  const VECTOR Vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const VECTOR &Vector : Vectors) {
    EXPECT_EQ(HexText(Sha256(Vector.Message)), Vector.Digest) << Vector.Message.size() << " bytes";
    // The same message fed in pieces of 1 to 130 bytes.
    for (size_t Piece : {1, 63, 64, 65, 130}) {
      SHA256_HASH Hash;
      for (size_t Offset = 0; Offset < Vector.Message.size(); Offset += Piece) {
        const std::string Part = Vector.Message.substr(Offset, Piece);
        Hash.Add(reinterpret_cast<const UINT8 *>(Part.data()), Part.size());
      }
      EXPECT_EQ(HexText(Hash.Finish()), Vector.Digest) << Vector.Message.size() << " bytes in pieces of " << Piece;
    }
  }
}

void Put(std::vector<UINT8> &Log, UINT64 Value, size_t Width) {
  for (size_t Index = 0; Index < Width; Index++) {
    Log.push_back(static_cast<UINT8>(Value >> (8 * Index)));
  }
}

// A TCG 2 log as the firmware writes it: its header event (SHA-1 and
// SHA-256), an EV_EFI_ACTION and an EV_SEPARATOR in PCR 4.
std::vector<UINT8> SmallLog() {
  std::vector<UINT8> Log;
  Put(Log, 0, 4);  // PCR 0
  Put(Log, 3, 4);  // EV_NO_ACTION
  Log.insert(Log.end(), 20, 0);
  const std::string Signature("Spec ID Event03", 16);
  Put(Log, 16 + 4 + 4 + 4 + 2 * 4 + 1, 4);
  Log.insert(Log.end(), Signature.begin(), Signature.end());
  Put(Log, 0, 4);           // platform class
  Put(Log, 0x00020000, 4);  // version 2.0, errata 0, UINTN size
  Put(Log, 2, 4);
  Put(Log, 0x0004, 2);  // SHA-1, 20 bytes
  Put(Log, 20, 2);
  Put(Log, 0x000B, 2);  // SHA-256, 32 bytes
  Put(Log, 32, 2);
  Log.push_back(0);  // no vendor data
  const std::string Action = "Calling EFI Application from Boot Option";
  for (const auto &[Type, Data] : {std::pair<UINT32, std::string>{0x80000007, Action},
                                   std::pair<UINT32, std::string>{0x00000004, std::string(4, '\0')}}) {
    Put(Log, 4, 4);
    Put(Log, Type, 4);
    Put(Log, 2, 4);
    Put(Log, 0x0004, 2);
    Log.insert(Log.end(), 20, 0x11);
    Put(Log, 0x000B, 2);
    const SHA256_DIGEST Digest = Sha256(Data);
    Log.insert(Log.end(), Digest.begin(), Digest.end());
    Put(Log, Data.size(), 4);
    Log.insert(Log.end(), Data.begin(), Data.end());
  }
  return Log;
}

TEST(EventLog, ReadsTheEntriesOfAWholeLog) {
  std::vector<LOG_EVENT> Events;
  ASSERT_EQ(ParseEventLog(SmallLog(), Events), "");
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(EventTypeName(Events[0].Type), "EV_EFI_ACTION");
  EXPECT_EQ(EventSummary(Events[0]), "\"Calling EFI Application from Boot Option\"");
  EXPECT_EQ(EventTypeName(Events[1].Type), "EV_SEPARATOR");
  // SHA-256("Calling EFI Application from Boot Option"), then of four zero bytes.
  EXPECT_EQ(HexText(Events[0].Sha256), "3d6772b4f84ed47595d72a2c4c5ffd15f5bb72c7507fe26f2aaee2c69d5633ba");
  EXPECT_EQ(HexText(Events[1].Sha256), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
}

TEST(EventLog, RefusesEveryTruncationButTheEntryBoundaries) {
  const std::vector<UINT8> Whole = SmallLog();
  const size_t Spec = 32 + 16 + 4 + 4 + 4 + 2 * 4 + 1;
  for (size_t Size = 0; Size < Whole.size(); Size++) {
    const std::vector<UINT8> Part(Whole.begin(), Whole.begin() + static_cast<long>(Size));
    std::vector<LOG_EVENT> Events;
    const std::string Error = ParseEventLog(Part, Events);
    const size_t Action = 12 + 2 + 20 + 2 + 32 + 4 + 40;  // the first entry after the log's header event
    const bool Boundary = Size == Spec || Size == Spec + Action;
    EXPECT_EQ(Error.empty(), Boundary) << Size << " of " << Whole.size() << " bytes: " << Error;
  }
}

}  // namespace
