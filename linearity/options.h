// The command line of iqtone-linearity.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/sampleformat.h"

namespace iqtone::linearity {

struct Options {
  // Either write the stimulus...
  std::string writeStimulus;
  std::int32_t rate = 0;  // 0: 48000 for the stimulus, the recording's own for a measurement
  dsp::SampleFormat format = dsp::SampleFormat::kS24;  // live: f32 unless given
  bool formatGiven = false;
  double f1Hz = 700, f2Hz = 1900;
  double fromDbfs = -40, toDbfs = 0, stepDb = 1, stepSeconds = 0.5;
  // ... or measure a recording of it...
  std::string recording;
  // ... or play it on one device of the sound server while recording another (live).
  std::string output;
  std::string input;
  std::string curve;  // --curve, CSV
  std::string plot;   // --plot, PNG
  bool json = false;
};

enum class Action { kRun, kHelp, kVersion, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string help;
  std::string error;  // one line, after "iqtone-linearity: "
};

ParseResult ParseCommandLine(int argc, const char* const* argv);

}  // namespace iqtone::linearity
