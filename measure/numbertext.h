#pragma once
// Numbers as a user reads them: a value that rounds to zero at the digits shown reads 0, never
// -0 (printf keeps the sign of -0.00001 at "%.3f", and of -0.0 itself). Header-only: the
// programs' report writers, the bench's readouts and the SCPI answers all use it.

#include <cstddef>
#include <string>

namespace iqtone::measure {

// Every negative zero in text ("-0", "-0.000", "-.000"): the '-' goes, or becomes '+' when
// plus is set (a text whose numbers all carry their sign). A '-' inside a word or a name
// ("usb-0", "hw-0.0") is left alone, as is a number with another digit than 0 ("-0.001").
inline std::string withoutNegativeZeros(std::string text, bool plus = false) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isWordChar = [&](char c) {
    return isDigit(c) || c == '.' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && isWordChar(text[i - 1]))) continue;
    std::size_t j = i + 1;
    bool digits = false;
    bool zero = true;
    bool dot = false;
    for (; j < text.size(); ++j) {
      if (isDigit(text[j])) {
        digits = true;
        zero = zero && text[j] == '0';
      } else if (text[j] == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    const bool ends =
        j == text.size() || !(isWordChar(text[j]) || text[j] == '-' || text[j] == '+');
    if (!digits || !zero || !ends) continue;
    if (plus) {
      text[i] = '+';
    } else {
      text.erase(i, 1);
    }
  }
  return text;
}

// A value that would print as -0 at decimals places, as +0.0: for formatters that take the
// number rather than the text (Qt's, JSON's).
inline double withoutNegativeZero(double value, int decimals) {
  double half = 0.5;
  for (int i = 0; i < decimals; ++i) half /= 10;
  return (value < 0 && value > -half) || value == 0 ? 0.0 : value;
}

}  // namespace iqtone::measure
