// How far the clock of a loop's output runs from that of its input, read off the tones: a tone
// set to f and played by a card whose clock runs fast by e (a fraction) against the card that
// records it comes back at f (1 + e). Two cards of one kind commonly differ by tens of ppm, up to
// a few hundred.
#pragma once

#include <optional>
#include <vector>

#include "measure/analyzer.h"

namespace iqtone::measure {

// Tones set closer to 0 Hz than this say too little about the clock to be used.
inline constexpr double kClockMinHz = 50.0;
// A measured tone is taken for a set one when it lies within this fraction of it (plus 1 Hz).
inline constexpr double kClockMatch = 2e-3;

// The output's clock against the input's in ppm (positive: the output runs fast), from the set
// frequencies and the tones measured in the recording: the least-squares fit of
// measured = set (1 + e) over each set tone that came back (a tone's frequency error is about
// the same in Hz at every frequency, so the far ones weigh more). Empty when none came back.
std::optional<double> ClockOffsetPpm(const std::vector<double>& setHz,
                                     const std::vector<ToneReading>& measured);

}  // namespace iqtone::measure
