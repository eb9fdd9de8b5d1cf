// Text that every reader takes: JSON, profiles and reports hold UTF-8 only, while a file name
// on Linux may hold any bytes (a Latin-1 name such as r\xff.wav).
#pragma once

#include <string>
#include <string_view>

namespace iqtone::fileio {

bool IsValidUtf8(std::string_view text);

// text with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// text as one line of valid UTF-8 for a terminal or a log: control characters (a newline in a
// file name the user gave) written as \xNN, stray bytes as U+FFFD.
std::string OneLine(std::string_view text);

}  // namespace iqtone::fileio
