// Text for the firmware's UCS-2 strings (user-interface names, load
// options) from the UTF-8 of command lines and file names.
#pragma once

#include <string>

// Text as UCS-2 in Result: U+0001 to U+D7FF and U+E000 to U+FFFF. False
// when it is not UTF-8, holds U+0000 (which would end the string) or leaves
// the basic multilingual plane, which UCS-2 cannot hold.
bool Utf8ToUcs2(const std::string &Text, std::u16string &Result);
