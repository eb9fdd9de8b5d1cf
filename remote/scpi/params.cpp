/*
 * Converts parsed parameters to typed values and values back to answer text. The To functions
 * check the parameter's kind first, then its content, and return either a value or an SCPI error
 * code, without touching any queue. MatchesMnemonic is the shared rule for short and long forms,
 * used here for words and by the command tree for headers.
 */
#include "remote/scpi/params.h"

#include <cmath>
#include <cstdio>

#include "remote/scpi/errors.h"

namespace iqtone::scpi {

namespace {

struct UnitName {
  std::string_view name;
  Unit unit;
  double scale;
};

// Names are in capitals because the parsed unit is, and scale brings a number to the base unit. DB
// and DBFS share one quantity, so either is accepted wherever decibels are.
constexpr UnitName kUnits[] = {
    {"HZ", Unit::kFrequency, 1}, {"KHZ", Unit::kFrequency, 1e3}, {"MHZ", Unit::kFrequency, 1e6},
    {"S", Unit::kTime, 1},       {"MS", Unit::kTime, 1e-3},      {"US", Unit::kTime, 1e-6},
    {"NS", Unit::kTime, 1e-9},   {"DB", Unit::kDecibel, 1},      {"DBFS", Unit::kDecibel, 1},
    {"DEG", Unit::kDegree, 1},
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Capitals and digits make the short form and the whole word the long one: "FREQuency" matches
// FREQ and FREQUENCY, but not FREQU. A word without lower case, such as "S16", has one form.
bool MatchesMnemonic(std::string_view word, std::string_view mnemonic) {
  std::string shortForm;
  std::string longForm;
  for (char c : mnemonic) {
    if (c == '#') continue;
    if (!(c >= 'a' && c <= 'z')) shortForm += c;
    longForm += Upper(c);
  }
  return word == shortForm || word == longForm;
}

Converted<double> ToNumber(const Param& p, const NumberSpec& range) {
  if (p.kind == Param::Kind::kCharacter) {
    if (MatchesMnemonic(p.text, "MINimum")) return {range.min};
    if (MatchesMnemonic(p.text, "MAXimum")) return {range.max};
    if (MatchesMnemonic(p.text, "DEFault")) return {range.def};
    // NAN, INF and the like are numbers in SCPI, but none is a value to set.
    if (p.text == "NAN" || p.text == "INF" || p.text == "NINF") {
      return {0, kIllegalParameterValue};
    }
    return {0, kDataTypeError};
  }
  if (p.kind != Param::Kind::kNumber) return {0, kDataTypeError};
  double scale = 1;
  if (!p.text.empty()) {
    const UnitName* found = nullptr;
    for (const UnitName& u : kUnits) {
      // The quantity must agree too: MS on a frequency is an invalid suffix. No table row has
      // Unit::kNone, so a plain number refuses any unit.
      if (u.name == p.text && u.unit == range.unit) found = &u;
    }
    if (found == nullptr) return {0, kInvalidSuffix};
    scale = found->scale;
  }
  const double v = p.number * scale;
  // Limits apply after scaling, so 2.5 KHZ is checked as 2500. The finite test is needed for NaN,
  // which would pass both comparisons.
  if (!std::isfinite(v) || v < range.min || v > range.max) return {0, kDataOutOfRange};
  return {v};
}

Converted<bool> ToBool(const Param& p) {
  if (p.kind == Param::Kind::kCharacter) {
    if (p.text == "ON") return {true};
    if (p.text == "OFF") return {false};
    return {false, kIllegalParameterValue};
  }
  if (p.kind != Param::Kind::kNumber || !p.text.empty()) return {false, kDataTypeError};
  if (!std::isfinite(p.number)) return {false, kIllegalParameterValue};
  // Halves round away from zero: 0.4 is off, 0.5 and -0.5 are on. The check above matters because
  // lround has no defined result for NaN or infinity.
  return {std::lround(p.number) != 0};
}

Converted<int> ToChoice(const Param& p, std::span<const std::string_view> choices) {
  if (p.kind != Param::Kind::kCharacter) return {0, kDataTypeError};
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The first match wins, so the order of choices decides if two words share a form.
    if (MatchesMnemonic(p.text, choices[i])) return {static_cast<int>(i)};
  }
  return {0, kIllegalParameterValue};
}

Converted<std::string> ToString(const Param& p) {
  if (p.kind != Param::Kind::kString) return {{}, kDataTypeError};
  // No file name, device name or label holds a NUL; one would cut the string short on its way
  // to the system.
  if (p.text.find('\0') != std::string::npos) return {{}, kStringDataError};
  return {p.text};
}

std::string FormatNumber(double v) {
  // SCPI's not-a-number, for a reading that does not exist.
  if (!std::isfinite(v)) return "9.91E+37";
  if (v == 0) v = 0.0;  // -0 answers 0, not -0
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.12g", v);
  return buffer;
}

std::string FormatBool(bool v) { return v ? "1" : "0"; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace iqtone::scpi
