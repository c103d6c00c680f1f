// How the accounts of the OVMF starters show a buffer of load options: its
// size, and its content as text when it is text, else its bytes in hex;
// long content is cut to a head and a tail.
//
// Load options count as text when they are one null-terminated UCS-2
// string: an even size of at least 2 bytes, the last 16-bit unit 0 and no
// other, no control character (U+0001 to U+001F, U+007F to U+009F), and
// every surrogate in a pair, high then low (characters beyond U+FFFF, as
// UTF-16 writes them and as iconv and the firmware's shells pass them).
// Text is shown in UTF-8 between quotes; more than 80 characters (a pair
// counts as one) are cut to the first 60 and the last 20:
//   68 bytes, "corvane-test scenario=full-launch"
//   102,400 bytes, "console=ttyS0 yyyy(60 in all)" … "yyyy end=1(20)" (51,199 characters)
// (the ellipsis stands between the quotes, so that it is never taken for
// part of the text).
// Anything else is shown as hex bytes, all of them up to 32, else the first
// 24 and the last 8, after the first reason it is not text:
//   5 bytes, not text (an odd number of bytes): 41 00 42 00 43
// Every count is in decimal with thousands separated by commas.
#pragma once

#include "Uefi/Types.h"

// Holds the longest rendering (81 characters of 4 UTF-8 bytes each, a
// 4 GiB size and the counts) with room to spare, and its terminating null.
constexpr UINTN OPTIONS_TEXT_SIZE = 512;

// Writes the rendering of the Size bytes at Options into Out, null-
// terminated, and returns its length. Options may be null only when Size
// is 0; a null pointer with a size is rendered as such and never read.
UINTN RenderOptions(const VOID *Options, UINT32 Size, CHAR8 (&Out)[OPTIONS_TEXT_SIZE]);

// Value in decimal with its thousands separated by commas ("102,400"),
// null-terminated; returns the length.
UINTN RenderCount(UINT64 Value, CHAR8 (&Out)[32]);
