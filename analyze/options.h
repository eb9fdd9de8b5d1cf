// Command line of iqtone-analyze.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measure/iq_block.h"

namespace iqtone::analyze {

// Longer stretches would need more memory than a measurement is worth; ten minutes of the
// highest rate is about 1.8 GB of samples.
inline constexpr double kMaxSeconds = 600.0;

struct Options {
  std::string input;  // a file name, or "-" for standard input; with live, the input device
  bool live = false;  // record the input device instead of reading a file
  bool raw = false;
  std::int32_t rate = 0;  // raw input, or live input (0: the device's own rate)
  measure::SampleFormat format = measure::SampleFormat::kS16;
  bool formatGiven = false;
  double start = 0.0;             // seconds skipped from the beginning
  std::optional<double> seconds;  // the length to measure; empty: to the end (at most kMaxSeconds)
  bool swap = false;
  bool json = false;
};

enum class Action { kAnalyze, kHelp, kVersion, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string error;  // one line, without the program name, when action is kError
  std::string help;   // the text for kHelp
};

ParseResult ParseCommandLine(int argc, const char* const* argv);

}  // namespace iqtone::analyze
