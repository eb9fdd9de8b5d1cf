/*
 * Turns a line of text into commands without knowing which ones exist. SplitCommands cuts the line
 * at its semicolons, and ParseCommand reads one piece with a cursor, the header first and then the
 * parameters. The helpers move that shared cursor past what they accept and return 0 or an error
 * code; the first error ends the parse. Mnemonics, words and units come out in capitals, quoted
 * text as written.
 */
#include "remote/scpi/lexer.h"

#include <cstdlib>

#include "remote/scpi/errors.h"

namespace iqtone::scpi {

namespace {

// The carriage return counts as blank, so a line ended by CR LF parses like one ended by LF alone.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// What a character that cannot start anything means: a printable one is misplaced syntax, any
// other byte (controls, binary data, non-ASCII) is an invalid character.
int Stray(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative.
  return (u >= 0x21 && u < 0x7f) ? kSyntaxError : kInvalidCharacter;
}

// Walks one command's text.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool AtEnd() const { return i >= s.size(); }
  // A null byte in the text looks the same as the end, so callers ask AtEnd when choosing the
  // error.
  char Peek() const { return AtEnd() ? '\0' : s[i]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(s[i])) ++i;
  }
  // The first character is not checked here; callers make sure it is a letter.
  std::string Word() {  // a letter, then letters, digits and underscores, in capitals
    std::string w;
    while (!AtEnd() && (IsLetter(s[i]) || IsDigit(s[i]) || s[i] == '_')) w += Upper(s[i++]);
    return w;
  }
};

int ParseNode(Cursor& c, HeaderNode& node) {
  if (!IsLetter(c.Peek())) return c.AtEnd() ? kSyntaxError : Stray(c.Peek());
  std::string w = c.Word();
  std::size_t digits = w.size();
  while (digits > 0 && IsDigit(w[digits - 1])) --digits;
  // Only trailing digits form the suffix: OUT2 gives OUT and 2, while A1B2 gives A1B and 2.
  if (digits < w.size()) {
    const std::string suffix = w.substr(digits);
    // Nine digits always fit the 64-bit suffix. Leading zeros count towards the nine.
    if (suffix.size() > 9) return kHeaderSuffixOutOfRange;
    node.hasSuffix = true;
    node.suffix = std::strtoll(suffix.c_str(), nullptr, 10);
  }
  node.mnemonic = w.substr(0, digits);
  return 0;
}

int ParseHeader(Cursor& c, Command& out) {
  if (c.Peek() == '*') {
    ++c.i;
    if (!IsLetter(c.Peek())) return c.AtEnd() ? kSyntaxError : Stray(c.Peek());
    out.common = true;
    // Digits in a common command's name stay part of it.
    out.nodes.push_back({c.Word(), false, 1});
  } else {
    if (c.Peek() == ':') {
      out.absolute = true;
      ++c.i;
    }
    for (;;) {
      HeaderNode node;
      // A colon at the end of the header brings the loop back here with nothing left, which is a
      // syntax error.
      if (const int e = ParseNode(c, node)) return e;
      out.nodes.push_back(std::move(node));
      if (c.Peek() != ':') break;
      ++c.i;
    }
  }
  if (c.Peek() == '?') {
    out.query = true;
    ++c.i;
  }
  return 0;
}

int ParseString(Cursor& c, Param& p) {
  const char quote = c.s[c.i++];
  p.kind = Param::Kind::kString;
  for (;;) {
    if (c.AtEnd()) return kStringDataError;  // no closing quote
    const char ch = c.s[c.i++];
    if (ch == quote) {
      // "a""b" yields a"b. The other kind of quotation mark needs no doubling.
      if (c.Peek() != quote) return 0;
      ++c.i;  // a doubled quote stands for one
    }
    p.text += ch;
  }
}

// #H1F, #Q17, #B101: whole numbers in another base.
int ParseBased(Cursor& c, Param& p) {
  ++c.i;
  const char base = Upper(c.Peek());
  const int radix = base == 'H' ? 16 : base == 'Q' ? 8 : base == 'B' ? 2 : 0;
  if (radix == 0) return kSyntaxError;
  ++c.i;
  const std::size_t from = c.i;
  while (!c.AtEnd() && (IsDigit(c.s[c.i]) || IsLetter(c.s[c.i]))) ++c.i;
  const std::string digits(c.s.substr(from, c.i - from));
  // Sixteen hexadecimal digits are exactly 64 bits, so strtoull cannot overflow in any of the
  // three bases.
  if (digits.empty() || digits.size() > 16) return kSyntaxError;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, radix);
  // A digit foreign to the base stops the conversion early: #B102 ends at the 2 and is refused.
  if (*end != '\0') return kSyntaxError;
  p.kind = Param::Kind::kNumber;
  // Values above 2^53 are rounded to the nearest double.
  p.number = static_cast<double>(v);
  return 0;
}

void SkipDigits(Cursor& c, bool& any) {
  while (!c.AtEnd() && IsDigit(c.s[c.i])) {
    ++c.i;
    any = true;
  }
}

int ParseNumber(Cursor& c, Param& p) {
  const std::size_t from = c.i;
  if (c.Peek() == '+' || c.Peek() == '-') ++c.i;
  bool any = false;
  SkipDigits(c, any);
  if (c.Peek() == '.') {
    ++c.i;
    SkipDigits(c, any);
  }
  if (!any) return kSyntaxError;
  std::size_t end = c.i;
  // An exponent: E, an optional sign and digits, perhaps after blanks.
  Cursor e = c;
  e.SkipBlanks();
  if (Upper(e.Peek()) == 'E') {
    ++e.i;
    if (e.Peek() == '+' || e.Peek() == '-') ++e.i;
    bool digits = false;
    SkipDigits(e, digits);
    // The main cursor moves only if digits follow the E. In "5 EV" none do, so EV is left to be
    // read as the unit.
    if (digits) c.i = end = e.i;
  }
  std::string number(c.s.substr(from, end - from));
  // strtod would stop at a blank and read "1 E3" as 1 instead of 1000.
  std::erase_if(number, IsBlank);
  p.kind = Param::Kind::kNumber;
  p.number = std::strtod(number.c_str(), nullptr);  // too large: infinite, refused later
  Cursor u = c;
  u.SkipBlanks();
  if (IsLetter(u.Peek())) {
    // Blanks are consumed only when a unit follows them; otherwise ParseCommand skips them.
    c = u;
    p.text = c.Word();
  }
  return 0;
}

int ParseParam(Cursor& c, Param& p) {
  const char ch = c.Peek();
  if (ch == '"' || ch == '\'') return ParseString(c, p);
  if (ch == '#') return ParseBased(c, p);
  if (IsDigit(ch) || ch == '+' || ch == '-' || ch == '.') return ParseNumber(c, p);
  if (IsLetter(ch)) {
    p.kind = Param::Kind::kCharacter;
    p.text = c.Word();
    return 0;
  }
  return c.AtEnd() ? kSyntaxError : Stray(ch);
}

}  // namespace

// The pieces are views into message and last only as long as its text. There is one more piece
// than there are separating semicolons, so an empty message gives one empty piece.
std::vector<std::string_view> SplitCommands(std::string_view message) {
  std::vector<std::string_view> out;
  char quote = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char ch = message[i];
    if (quote != 0) {
      // A "x;y";B splits into A "x;y" and B. A quote never closed keeps the rest of the line in
      // one piece.
      if (ch == quote) quote = 0;  // a doubled quote closes and opens again
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == ';') {
      out.push_back(message.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(message.substr(from));
  return out;
}

int ParseCommand(std::string_view text, Command& out) {
  Cursor c{text};
  c.SkipBlanks();
  if (const int e = ParseHeader(c, out)) return e;
  if (c.AtEnd()) return 0;
  // A blank must part the header from its parameters: *IDN?X is a syntax error.
  if (!IsBlank(c.Peek())) return Stray(c.Peek());
  c.SkipBlanks();
  if (c.AtEnd()) return 0;
  for (;;) {
    Param p;
    if (const int e = ParseParam(c, p)) return e;
    out.params.push_back(std::move(p));
    c.SkipBlanks();
    if (c.AtEnd()) return 0;
    if (c.Peek() != ',') return Stray(c.Peek());
    ++c.i;
    // After a comma the loop demands another parameter, so "1," fails at the end of the text.
    c.SkipBlanks();
  }
}

}  // namespace iqtone::scpi
