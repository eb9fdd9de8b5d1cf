// The measurement written out: a report for people, or one JSON object for programs.
#pragma once

#include <cstdint>
#include <string>

#include "measure/analyzer.h"
#include "measure/iq_block.h"

namespace iqtone::measure {

// What was measured, as the reports name it.
struct InputInfo {
  std::string name;       // as given, "standard input" for -; the input device as given
  std::string container;  // "raw", "live input", or the file's major format ("WAV", ...)
  std::int32_t rate = 0;
  SampleFormat format = SampleFormat::kS16;  // the samples as measured
  std::int64_t startFrame = 0;
  bool interrupted = false;  // Ctrl-C ended the reading of a stream
  bool capped = false;       // the input went on past the longest stretch measured
};

std::string TextReport(const InputInfo& in, const Report& r);
std::string JsonReport(const InputInfo& in, const Report& r);

// The phase verdict in words, as both reports give it.
const char* PhaseKindText(PhaseKind kind);

}  // namespace iqtone::measure
