// Multitones for the precise synthesizer: many tones at once with phases that keep the peak low,
// for seeing a card's image rejection across the whole band in one look.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/precise.h"

namespace iqtone::dsp {

// count tones at firstHz + k spacingHz, all at one level, with Newman's phases (pi k^2 / count),
// which keep the crest factor near that of a single sine's for evenly spaced tones; the level is
// the one that puts the stream's largest sample at peakDbfs.
std::vector<PreciseTone> LowCrestMultitone(int count, double firstHz, double spacingHz,
                                           double peakDbfs, std::int32_t rate);

// The peak against the rms of the louder channel, in dB, over a quarter of a second of the stream
// s makes (its ramps and dither left out).
double CrestFactorDb(const PreciseSettings& s);

// The largest sample of either channel over the same stretch, in dBFS.
double PeakDbfs(const PreciseSettings& s);

}  // namespace iqtone::dsp
