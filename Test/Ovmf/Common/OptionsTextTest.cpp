// The accounts' rendering of load options, buffer by buffer: the input
// bytes as the compiler encodes a UTF-16 literal or as raw bytes, the
// expected line with its UTF-8 written out byte by byte.
#include "Common/OptionsText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// A char16_t literal with its terminating null, little-endian, as a
// firmware's load options hold it.
Bytes Ucs2(const std::u16string &Text) {
  Bytes Out;
  // The units are copied as they come, low byte first, without a look at surrogates. The tests
  // write malformed sequences as raw bytes instead.
  for (char16_t Unit : Text) {
    Out.push_back(static_cast<UINT8>(Unit & 0xFF));
    Out.push_back(static_cast<UINT8>(Unit >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// Also checks, for every buffer it renders, that the returned length matches the position of the
// null. That is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
std::string Render(const Bytes &Options) {
  CHAR8 Out[OPTIONS_TEXT_SIZE];
  const UINTN Length = RenderOptions(Options.data(), static_cast<UINT32>(Options.size()), Out);
  EXPECT_EQ(Length, std::string(Out).size());
  return Out;
}

std::string Repeat(const std::string &Piece, size_t Count) {
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++) {
    Out += Piece;
  }
  return Out;
}

struct OPTIONS_CASE {
  const char *Name;
  Bytes Options;
  std::string Expected;
};

// The rows cover each reason for refusing text, and the edges between the UTF-8 lengths. Sizes
// include the terminator: 22 ASCII characters make 46 bytes. Where a row has an offset, it is in
// bytes, not units, so the tab as second character is reported at byte 2.
TEST(OptionsText, EachBufferIsShownAsTextInUtf8OrAsItsBytes) {
  const OPTIONS_CASE Cases[] = {
      {"ASCII", Ucs2(u"console=ttyS0 panic=-1"), "46 bytes, \"console=ttyS0 panic=-1\""},
      {"accented Latin", Ucs2(u"caf\u00E9 cr\u00E8me br\u00FBl\u00E9e"),
       "36 bytes, \"caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\""},
      {"CJK", Ucs2(u"\u4E2D\u6587"), "6 bytes, \"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"a surrogate pair", Ucs2(u"x\U0001F600y"), "10 bytes, \"x\xF0\x9F\x98\x80y\""},
      {"empty text", Ucs2(u""), "2 bytes, \"\""},
      {"odd byte count", {0x41, 0x00, 0x42, 0x00, 0x43},
       "5 bytes, not text (an odd number of bytes): 41 00 42 00 43"},
      {"one byte", {0x00}, "1 byte, not text (an odd number of bytes): 00"},
      {"not null-terminated", {0x41, 0x00, 0x42, 0x00}, "4 bytes, not text (no terminating null): 41 00 42 00"},
      {"a null before the end", {0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00},
       "8 bytes, not text (a null before the end at byte 2): 41 00 00 00 42 00 00 00"},
      {"a tab", Ucs2(u"a\tb"), "8 bytes, not text (control character U+0009 at byte 2): 61 00 09 00 62 00 00 00"},
      {"a C1 control", Ucs2(u"ab\u0085"),
       "8 bytes, not text (control character U+0085 at byte 4): 61 00 62 00 85 00 00 00"},
      {"DEL", Ucs2(u"\u007F"), "4 bytes, not text (control character U+007F at byte 0): 7F 00 00 00"},
      {"a high surrogate before a letter", {0x41, 0x00, 0x3D, 0xD8, 0x42, 0x00, 0x00, 0x00},
       "8 bytes, not text (unpaired surrogate 0xD83D at byte 2): 41 00 3D D8 42 00 00 00"},
      {"a high surrogate before the null", {0x3D, 0xD8, 0x00, 0x00},
       "4 bytes, not text (unpaired surrogate 0xD83D at byte 0): 3D D8 00 00"},
      {"a low surrogate alone", {0x41, 0x00, 0x00, 0xDE, 0x00, 0x00},
       "6 bytes, not text (unpaired surrogate 0xDE00 at byte 2): 41 00 00 DE 00 00"},
      {"two high surrogates", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00},
       "8 bytes, not text (unpaired surrogate 0xD83D at byte 0): 3D D8 3D D8 00 DE 00 00"},
      {"U+FFFF and U+E000 are text", Ucs2(u"\uE000\uFFFF"), "6 bytes, \"\xEE\x80\x80\xEF\xBF\xBF\""},
      {"the last two-byte and the first three-byte character", Ucs2(u"\u07FF\u0800"),
       "6 bytes, \"\xDF\xBF\xE0\xA0\x80\""},
      {"the last character", Ucs2(u"\U0010FFFF"), "6 bytes, \"\xF4\x8F\xBF\xBF\""},
  };
  for (const OPTIONS_CASE &Case : Cases) {
    EXPECT_EQ(Render(Case.Options), Case.Expected) << Case.Name;
  }
}

// A null pointer is valid input in both calls. The second one claims 102,400 bytes, so a renderer
// that went on to inspect the content would read through null.
TEST(OptionsText, NoOptionsAndANullPointerAreNeverRead) {
  CHAR8 Out[OPTIONS_TEXT_SIZE];
  RenderOptions(nullptr, 0, Out);
  EXPECT_STREQ(Out, "0 bytes");
  RenderOptions(nullptr, 102400, Out);
  EXPECT_STREQ(Out, "102,400 bytes at a null pointer");
}

TEST(OptionsText, TextOfMoreThan80CharactersIsCutToItsFirst60AndLast20) {
  // Exactly at the limit: 4 + 72 + 4 = 80 characters, shown whole and without a character count.
  // With the null they take 81 units, or 162 bytes.
  const std::string Eighty = "HEAD" + std::string(72, 'x') + "TAIL";
  EXPECT_EQ(Render(Ucs2(std::u16string(Eighty.begin(), Eighty.end()))), "162 bytes, \"" + Eighty + "\"");

  // One character more forces the cut. The head keeps HEAD and 56 of the x, the tail 16 of them
  // and TAIL, so a single x of the 73 is missing from the output.
  const std::string EightyOne = "HEAD" + std::string(73, 'x') + "TAIL";
  EXPECT_EQ(Render(Ucs2(std::u16string(EightyOne.begin(), EightyOne.end()))),
            "164 bytes, \"HEAD" + std::string(56, 'x') + "\" \xE2\x80\xA6 \"" + std::string(16, 'x') +
                "TAIL\" (81 characters)");

  // 100 KB: 51,199 characters and the null.
  const std::string Long = "console=ttyS0 " + std::string(51199 - 14 - 6, 'y') + " end=1";
  // Guards the arithmetic of the literal, whose fixed parts are 14 and 6 characters long. The head
  // then has room for 60 - 14 = 46 of the y and the tail for 20 - 6 = 14.
  ASSERT_EQ(Long.size(), 51199u);
  EXPECT_EQ(Render(Ucs2(std::u16string(Long.begin(), Long.end()))),
            "102,400 bytes, \"console=ttyS0 " + std::string(46, 'y') + "\" \xE2\x80\xA6 \"" +
                std::string(14, 'y') + " end=1\" (51,199 characters)");

  // The widest rendering there is: characters of four UTF-8 bytes each; a
  // pair is one character at either edge of the cut.
  std::u16string Pairs;
  // Each pair takes 4 bytes, so 25,599 of them and the null make 102,398 bytes.
  for (int Index = 0; Index < 25599; Index++) {
    Pairs += u"\U0001F600";
  }
  const std::string Face = "\xF0\x9F\x98\x80";
  const std::string Wide = Render(Ucs2(Pairs));
  EXPECT_EQ(Wide, "102,398 bytes, \"" + Repeat(Face, 60) + "\" \xE2\x80\xA6 \"" + Repeat(Face, 20) +
                      "\" (25,599 characters)");
  // The 80 faces shown take 320 bytes, and the size, quotes, mark and count bring the line to 364.
  // The check would catch an output size reduced too far for such text.
  EXPECT_LT(Wide.size(), OPTIONS_TEXT_SIZE);
}

TEST(OptionsText, BytesOfMoreThan32AreCutToTheirFirst24AndLast8) {
  // The longest buffer shown without a cut. Its size is even and its last unit is 0xABAB, so the
  // missing terminator is the reason given.
  Bytes ThirtyTwo(32, 0xAB);
  EXPECT_EQ(Render(ThirtyTwo), "32 bytes, not text (no terminating null): " + Repeat("AB ", 31) + "AB");

  Bytes Binary(102400);
  // The values repeat every 256 bytes, and 102,400 is a multiple of 256, so the buffer ends in FF.
  // The tail F8 to FF thus proves that the last eight bytes are shown, and not those after the
  // head.
  for (size_t Index = 0; Index < Binary.size(); Index++) {
    Binary[Index] = static_cast<UINT8>(Index);
  }
  EXPECT_EQ(Render(Binary),
            "102,400 bytes, not text (no terminating null): "
            "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17"
            " \xE2\x80\xA6 F8 F9 FA FB FC FD FE FF");
}

// 999 and 1000 lie on either side of the first comma. The last row is the largest 64-bit value,
// the longest text that RenderCount has to fit into its 32 bytes.
TEST(OptionsText, CountsAreGroupedInThousands) {
  const std::pair<UINT64, const char *> Cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {102400, "102,400"}, {4294967295, "4,294,967,295"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto &[Value, Expected] : Cases) {
    CHAR8 Out[32];
    RenderCount(Value, Out);
    EXPECT_STREQ(Out, Expected) << Value;
  }
}

}  // namespace
