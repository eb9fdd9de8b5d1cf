// Command line of iqtone-render: the tone settings, the length and the output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dsp/precise.h"
#include "render/filetype.h"
#include "render/numbers.h"

namespace iqtone::render {

inline constexpr std::int32_t kSampleRate = 48000;
inline constexpr std::int32_t kBytesPerFrame = 4;

// The slider ranges of the window.
inline constexpr std::int32_t kMaxFrequency = 24000;  // Hz, either sign
inline constexpr std::int32_t kMaxAmplitude = 100;    // percent
inline constexpr std::int32_t kMaxDelay = 200;        // units of 0.1 us, either sign

struct Options {
  std::int32_t f1 = 1000;  // the window's start-up settings
  std::int32_t a1 = 100;
  std::int32_t f2 = 0;
  std::int32_t a2 = 0;
  std::int32_t delay = 0;
  std::int64_t frames = 0;
  std::string output;  // "-" is standard output (raw frames, no header)
  FileType fileType = FileType::kWav;  // of a file output: --type, or the name's extension

  // With --precise the stream comes from the precise synthesizer with these settings (the
  // tones, levels and delay above, or the --tone list, are already folded into them); the fields
  // above then only matter for the length and the output.
  bool precise = false;
  dsp::PreciseSettings settings;
  // A calibration profile to read and apply to every tone; empty for none.
  std::string profile;
};

enum class Action { kRender, kHelp, kVersion, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string error;  // one line, without the program name, when action is kError
};

// args are the arguments after the program name. --help and --version win over anything else on
// the line, so that asking for help never fails; otherwise the first fault found is reported.
ParseResult ParseCommandLine(std::span<const std::string_view> args);
ParseResult ParseCommandLine(int argc, const char* const* argv);

std::string UsageText();

}  // namespace iqtone::render
