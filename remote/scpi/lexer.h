// The syntax of a program message: commands separated by semicolons, each a header (a common
// command such as *IDN, or colon-separated mnemonics with optional numeric suffixes, a question
// mark for a query) followed by comma-separated parameters: decimal numbers with an optional
// unit, character data (ON, MAX, S24), and quoted strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace iqtone::scpi {

struct Param {
  enum class Kind { kNumber, kCharacter, kString };
  Kind kind = Kind::kNumber;
  double number = 0;  // kNumber: the value as written, before its unit
  std::string text;   // kNumber: the unit in capitals (may be empty); else the word or string
};

struct HeaderNode {
  std::string mnemonic;  // in capitals, without its suffix
  bool hasSuffix = false;
  std::int64_t suffix = 1;  // 1 when none was written
};

struct Command {
  bool common = false;    // *IDN and the like: mnemonic holds the name without the star
  bool absolute = false;  // the header started with a colon
  bool query = false;
  std::vector<HeaderNode> nodes;
  std::vector<Param> params;
};

// Splits a program message (one line, without its newline) at the semicolons outside strings.
// A segment that is empty or all blanks is kept: it is a syntax error unless it is the last.
std::vector<std::string_view> SplitCommands(std::string_view message);

// Parses one command. On failure returns an SCPI error code (kSyntaxError, kInvalidCharacter,
// kStringDataError, kHeaderSuffixOutOfRange) and leaves out partly filled; 0 on success.
int ParseCommand(std::string_view text, Command& out);

}  // namespace iqtone::scpi
