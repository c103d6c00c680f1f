/*
 * Renders a buffer of load options as one line of UTF-8 in a fixed-size output. RenderOptions
 * writes the size, then lets CheckText decide: its verdict selects quoted text or a reason
 * followed by hex bytes, and its character count tells AppendText whether to cut. All output
 * passes through the bounded Append, so the helpers need no length checks of their own. CheckText
 * must run before AppendText, which relies on its findings.
 */
#include "OptionsText.h"

#include "Decimal.h"

namespace {

constexpr UINT32 HEAD_CHARACTERS = 60;
constexpr UINT32 TAIL_CHARACTERS = 20;
constexpr UINT32 HEX_ALL_UP_TO = 32;
constexpr UINT32 HEX_HEAD_BYTES = 24;
constexpr UINT32 HEX_TAIL_BYTES = 8;
constexpr CHAR8 CUT[] = " \xE2\x80\xA6 ";  // " … "

// A bounded writer: what does not fit is dropped, the null always fits.
struct TEXT_OUT {
  CHAR8 *Bytes;
  UINTN Capacity;
  UINTN Length;
};

// One byte is held back for the null: a capacity of 4 takes three characters. The text is
// terminated after every call, and Capacity must be at least 1.
VOID Append(TEXT_OUT &Out, CHAR8 Character) {
  if (Out.Length + 1 < Out.Capacity) {
    Out.Bytes[Out.Length++] = Character;
  }
  Out.Bytes[Out.Length] = '\0';
}

VOID Append(TEXT_OUT &Out, const CHAR8 *Text) {
  while (*Text != '\0') {
    Append(Out, *Text++);
  }
}

VOID AppendCount(TEXT_OUT &Out, UINT64 Value) {
  CHAR8 Digits[20];
  UINTN Count = DecimalDigits(Value, Digits);
  while (Count > 0) {
    Append(Out, Digits[--Count]);
    // Count is now the number of digits still to come, so a comma falls wherever a multiple of
    // three remains: 102400 gets its comma after 102.
    if (Count > 0 && Count % 3 == 0) {
      Append(Out, ',');
    }
  }
}

VOID AppendHex(TEXT_OUT &Out, UINT32 Value, UINTN Digits) {
  while (Digits > 0) {
    Digits--;
    Append(Out, "0123456789ABCDEF"[(Value >> (4 * Digits)) & 0xF]);
  }
}

// The first byte carries the length mark and the top bits, each further byte six bits: U+00E9
// becomes C3 A9. Surrogates must be joined into one code point before they get here.
VOID AppendUtf8(TEXT_OUT &Out, UINT32 CodePoint) {
  if (CodePoint < 0x80) {
    Append(Out, static_cast<CHAR8>(CodePoint));
  } else if (CodePoint < 0x800) {
    Append(Out, static_cast<CHAR8>(0xC0 | (CodePoint >> 6)));
    Append(Out, static_cast<CHAR8>(0x80 | (CodePoint & 0x3F)));
  } else if (CodePoint < 0x10000) {
    Append(Out, static_cast<CHAR8>(0xE0 | (CodePoint >> 12)));
    Append(Out, static_cast<CHAR8>(0x80 | ((CodePoint >> 6) & 0x3F)));
    Append(Out, static_cast<CHAR8>(0x80 | (CodePoint & 0x3F)));
  } else {
    Append(Out, static_cast<CHAR8>(0xF0 | (CodePoint >> 18)));
    Append(Out, static_cast<CHAR8>(0x80 | ((CodePoint >> 12) & 0x3F)));
    Append(Out, static_cast<CHAR8>(0x80 | ((CodePoint >> 6) & 0x3F)));
    Append(Out, static_cast<CHAR8>(0x80 | (CodePoint & 0x3F)));
  }
}

// Options are read bytewise: the buffer may lie at any address.
UINT32 UnitAt(const UINT8 *Bytes, UINT32 Index) { return Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8); }

bool IsHighSurrogate(UINT32 Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
bool IsLowSurrogate(UINT32 Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }
bool IsControl(UINT32 Unit) { return Unit < 0x20 || (Unit >= 0x7F && Unit <= 0x9F); }

enum NOT_TEXT { IsText, OddSize, NoTerminator, InnerNull, Control, UnpairedSurrogate };

// Why the buffer is not text, with the byte offset and unit where that
// shows; or IsText, with the count of its characters.
struct TEXT_CHECK {
  NOT_TEXT Reason;
  UINT32 Offset;
  UINT32 Unit;
  UINT32 Characters;
};

TEXT_CHECK CheckText(const UINT8 *Bytes, UINT32 Size) {
  if (Size % 2 != 0) {
    return {OddSize, 0, 0, 0};
  }
  const UINT32 Units = Size / 2;
  // Size must not be 0 here, or Units - 1 would wrap around. RenderOptions returns early for an
  // empty buffer.
  if (UnitAt(Bytes, Units - 1) != 0) {
    return {NoTerminator, 0, 0, 0};
  }
  UINT32 Characters = 0;
  for (UINT32 Index = 0; Index + 1 < Units; Index++, Characters++) {
    const UINT32 Unit = UnitAt(Bytes, Index);
    if (Unit == 0) {
      return {InnerNull, 2 * Index, Unit, 0};
    }
    if (IsControl(Unit)) {
      return {Control, 2 * Index, Unit, 0};
    }
    // Reading the next unit stays in bounds, because the loop ends before the terminator. A high
    // surrogate right before the terminator finds 0 there and counts as unpaired.
    if (IsLowSurrogate(Unit) || (IsHighSurrogate(Unit) && !IsLowSurrogate(UnitAt(Bytes, Index + 1)))) {
      return {UnpairedSurrogate, 2 * Index, Unit, 0};
    }
    // Steps over the low half of a pair, so that the pair adds one to Characters.
    Index += IsHighSurrogate(Unit) ? 1 : 0;
  }
  return {IsText, 0, 0, Characters};
}

VOID AppendText(TEXT_OUT &Out, const UINT8 *Bytes, UINT32 Size, UINT32 Characters) {
  const bool Cut = Characters > HEAD_CHARACTERS + TAIL_CHARACTERS;
  Append(Out, '"');
  UINT32 Character = 0;
  for (UINT32 Index = 0; Index + 1 < Size / 2; Index++, Character++) {
    UINT32 CodePoint = UnitAt(Bytes, Index);
    if (IsHighSurrogate(CodePoint)) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is taken unchecked,
      // since CheckText has already proved the pair.
      CodePoint = 0x10000 + ((CodePoint - 0xD800) << 10) + (UnitAt(Bytes, ++Index) - 0xDC00);
    }
    // With 81 characters the mark goes in before character 61, counted from 0. Character 60 is the
    // one left out.
    if (Cut && Character == Characters - TAIL_CHARACTERS) {
      Append(Out, '"');
      Append(Out, CUT);
      Append(Out, '"');
    }
    if (!Cut || Character < HEAD_CHARACTERS || Character >= Characters - TAIL_CHARACTERS) {
      AppendUtf8(Out, CodePoint);
    }
  }
  Append(Out, '"');
  if (Cut) {
    Append(Out, " (");
    AppendCount(Out, Characters);
    Append(Out, " characters)");
  }
}

VOID AppendBytes(TEXT_OUT &Out, const UINT8 *Bytes, UINT32 Size) {
  const bool Cut = Size > HEX_ALL_UP_TO;
  for (UINT32 Index = 0; Index < Size; Index++) {
    if (Cut && Index == HEX_HEAD_BYTES) {
      Append(Out, CUT);
      // Jumps to the tail and falls through to print its first byte. With 33 bytes, Index goes
      // from 24 to 25, which skips one byte and leaves eight.
      Index = Size - HEX_TAIL_BYTES;
    } else if (Index > 0) {
      Append(Out, ' ');
    }
    AppendHex(Out, Bytes[Index], 2);
  }
}

VOID AppendReason(TEXT_OUT &Out, const TEXT_CHECK &Check) {
  switch (Check.Reason) {
    case IsText:
      return;
    case OddSize:
      Append(Out, "an odd number of bytes");
      return;
    case NoTerminator:
      Append(Out, "no terminating null");
      return;
    case InnerNull:
      Append(Out, "a null before the end");
      // The reasons that end in break have a position and share the offset written after the
      // switch. Those that return concern the buffer as a whole.
      break;
    case Control:
      Append(Out, "control character U+");
      AppendHex(Out, Check.Unit, 4);
      break;
    case UnpairedSurrogate:
      Append(Out, "unpaired surrogate 0x");
      AppendHex(Out, Check.Unit, 4);
      break;
  }
  Append(Out, " at byte ");
  AppendCount(Out, Check.Offset);
}

}  // namespace

UINTN RenderOptions(const VOID *Options, UINT32 Size, CHAR8 (&Out)[OPTIONS_TEXT_SIZE]) {
  TEXT_OUT Text = {Out, OPTIONS_TEXT_SIZE, 0};
  Out[0] = '\0';
  AppendCount(Text, Size);
  Append(Text, Size == 1 ? " byte" : " bytes");
  // Size is tested before the pointer, so a null pointer with size 0 reads as plain "0 bytes".
  if (Size == 0) {
    return Text.Length;
  }
  if (Options == nullptr) {
    Append(Text, " at a null pointer");
    return Text.Length;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Options);
  const TEXT_CHECK Check = CheckText(Bytes, Size);
  Append(Text, ", ");
  if (Check.Reason == IsText) {
    AppendText(Text, Bytes, Size, Check.Characters);
  } else {
    Append(Text, "not text (");
    AppendReason(Text, Check);
    Append(Text, "): ");
    AppendBytes(Text, Bytes, Size);
  }
  return Text.Length;
}

UINTN RenderCount(UINT64 Value, CHAR8 (&Out)[32]) {
  // The largest value takes 20 digits, 6 commas and the null, 27 bytes in all, so nothing is
  // dropped.
  TEXT_OUT Text = {Out, sizeof(Out), 0};
  AppendCount(Text, Value);
  return Text.Length;
}
