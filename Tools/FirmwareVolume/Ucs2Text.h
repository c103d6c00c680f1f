// Text for the firmware's UCS-2 strings (user-interface names, load
// options) from the UTF-8 of command lines and file names.
#pragma once

#include <string>

// Text as UCS-2 in Result; false when it is not UTF-8 or leaves the basic
// multilingual plane, which UCS-2 cannot hold.
bool Utf8ToUcs2(const std::string &Text, std::u16string &Result);
