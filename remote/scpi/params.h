// Turning a command's parameters into values: numbers in a range with their units and MINimum,
// MAXimum and DEFault, booleans, choices from a list of words, and strings. Each conversion
// gives the SCPI error of a parameter that does not fit.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "remote/scpi/lexer.h"

namespace iqtone::scpi {

// The quantity a number measures, which decides the units it may carry.
enum class Unit {
  kNone,       // a plain number
  kFrequency,  // HZ, KHZ, MHZ (SCPI's MHZ is megahertz); the value in Hz
  kTime,       // S, MS, US, NS; the value in seconds
  kDecibel,    // DB (and DBFS for a level)
  kDegree,     // DEG
};

struct NumberSpec {
  Unit unit = Unit::kNone;
  double min = 0;
  double max = 0;
  double def = 0;
};

// A value, or the error that stands for it (0: none).
template <typename T>
struct Converted {
  T value{};
  int error = 0;
};

Converted<double> ToNumber(const Param& p, const NumberSpec& range);
// ON, OFF, or a number that rounds to 0 (off) or anything else (on).
Converted<bool> ToBool(const Param& p);
// The index of the word among choices (each in its SCPI form: capitals the short form, e.g.
// "S16" or "DEFault"); short and long forms both match.
Converted<int> ToChoice(const Param& p, std::span<const std::string_view> choices);
Converted<std::string> ToString(const Param& p);

// Whether word (in capitals) is the short or the long form of mnemonic ("FREQuency").
bool MatchesMnemonic(std::string_view word, std::string_view mnemonic);

// The answer forms: a number with enough digits to read back what was set, a boolean as 1 or 0,
// a string quoted with its quotes doubled.
std::string FormatNumber(double v);
std::string FormatBool(bool v);
std::string Quote(std::string_view s);

}  // namespace iqtone::scpi
