// Reading the stretch to measure: a sound file through libsndfile, or raw frames.
#pragma once

#include <cstdint>
#include <string>

#include "analyze/options.h"
#include "measure/iq_block.h"

namespace iqtone::analyze {

struct InputInfo {
  std::string name;       // as given, "standard input" for -
  std::string container;  // "raw", or the file's major format ("WAV", "FLAC", ...)
  std::int32_t rate = 0;
  measure::SampleFormat format = measure::SampleFormat::kS16;  // the samples as measured
  std::int64_t startFrame = 0;
  bool interrupted = false;  // Ctrl-C ended the reading of a stream
  bool capped = false;       // the input went on past the longest stretch measured
};

// Reads the stretch the options select into block (cleared first). On failure returns false with
// a one-line error text, without the program name.
bool ReadInput(const Options& o, measure::IqBlock& block, InputInfo& info, std::string& error);

}  // namespace iqtone::analyze
