// The command line of iqtone-correct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dsp/sampleformat.h"
#include "measure/correctiondesign.h"

namespace iqtone::correct {

struct Options {
  std::string profile;
  measure::CorrectionDirection direction = measure::CorrectionDirection::kTransmit;
  std::string input;   // a file, or "-" for standard input; empty with --export-taps alone
  std::string output;  // -o: a file, or "-" for raw frames on standard output
  bool raw = false;    // the input is headerless frames
  std::int32_t rate = 0;
  dsp::SampleFormat format = dsp::SampleFormat::kS16;  // of --raw input
  std::optional<dsp::SampleFormat> outputFormat;
  std::string exportTaps;  // the CSV; the JSON goes beside it
  bool json = false;
  // Live: the devices the stream is recorded from and played on ("default": the system's), and
  // the virtual device made for another program; any of them makes the run live.
  std::string liveInput;
  std::string liveOutput;
  std::string virtualName;

  bool live() const { return !liveInput.empty() || !liveOutput.empty() || !virtualName.empty(); }
};

enum class Action { kRun, kHelp, kVersion, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string help;
  std::string error;  // one line, without the program's name
};

ParseResult ParseCommandLine(int argc, const char* const* argv);

}  // namespace iqtone::correct
