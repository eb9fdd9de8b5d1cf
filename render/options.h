// Command line of iqtone-render: the tone settings, the length and the output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace iqtone::render {

inline constexpr std::int32_t kSampleRate = 48000;
inline constexpr std::int32_t kBytesPerFrame = 4;

// The slider ranges of the window.
inline constexpr std::int32_t kMaxFrequency = 24000;  // Hz, either sign
inline constexpr std::int32_t kMaxAmplitude = 100;    // percent
inline constexpr std::int32_t kMaxDelay = 200;        // units of 0.1 us, either sign

// Far beyond any test file, but small enough that frame counts and byte counts never come near
// overflowing 64 bits. Raw output may use all of it; a WAV file stops at its 4 GiB limit.
inline constexpr std::int64_t kMaxSeconds = 1000000;
inline constexpr std::int64_t kMaxFrames = kMaxSeconds * kSampleRate;

struct Options {
  std::int32_t f1 = 1000;  // the window's start-up settings
  std::int32_t a1 = 100;
  std::int32_t f2 = 0;
  std::int32_t a2 = 0;
  std::int32_t delay = 0;
  std::int64_t frames = 0;
  std::string output;  // "-" is standard output (raw frames, no header)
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

// Exposed for the tests: strict decimal parsing with no overflow for any input length.
// Accepts an optional sign and digits only (no blanks, no exponent, no hex).
bool ParseInteger(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& value);
// Accepts digits with an optional decimal point ("2", "0.5", ".25", "3."); the result is the
// nearest whole number of frames at 48000 per second, halves rounded up.
bool ParseSecondsAsFrames(std::string_view text, std::int64_t& frames);

}  // namespace iqtone::render
