// The command line of iqtone-calibrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dsp/sampleformat.h"

namespace iqtone::calibrate {

struct Options {
  // Either write the stimulus...
  std::string writeStimulus;
  std::int32_t rate = 0;  // 0: 48000 for the stimulus, the recording's own for a fit
  dsp::SampleFormat format = dsp::SampleFormat::kS24;  // live: f32 unless given
  bool formatGiven = false;
  double levelDbfs = -6.0;
  // ... or fit a profile from a recording of it...
  std::string recording;
  // ... or play it on one device of the sound server while recording another (live).
  std::string output;
  std::string input;
  std::string profile;  // -o
  std::string curve;    // --curve, CSV
  std::string plot;     // --plot, PNG
  double targetDbc = -90.0;
  bool json = false;
  bool verbose = false;  // the check's whole table, not its summary
};

enum class Action { kRun, kHelp, kVersion, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string help;
  std::string error;  // one line
};

ParseResult ParseCommandLine(int argc, const char* const* argv);

}  // namespace iqtone::calibrate
