// Strict parsing of the numbers on the command line: no blanks, no exponents, no hex, and no
// overflow for any input length.
#pragma once

#include <cstdint>
#include <string_view>

namespace iqtone::render {

// Far beyond any test file, but small enough that frame counts and byte counts never come near
// overflowing 64 bits, even at the highest rate in the widest format.
inline constexpr std::int64_t kMaxSeconds = 1000000;

// Accepts an optional sign and digits only (no blanks, no exponent, no hex).
bool ParseInteger(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& value);
// Accepts digits with an optional decimal point ("2", "0.5", ".25", "3.") from 0 to kMaxSeconds;
// the result is the nearest whole number of frames at rate frames per second, halves rounded up.
bool ParseSecondsAsFrames(std::string_view text, std::int64_t& frames, std::int32_t rate = 48000);
// A signed decimal with at most `decimals` places that are not zero ("-12.5", "+.25", "3."),
// returned as a whole number of 10^-decimals steps within lo .. hi (in those steps). A value
// finer than the step is refused rather than rounded: the user asked for something the option
// cannot give.
bool ParseFixedPoint(std::string_view text, int decimals, std::int64_t lo, std::int64_t hi,
                     std::int64_t& steps);

}  // namespace iqtone::render
