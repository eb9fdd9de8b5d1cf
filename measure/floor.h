// How far down a reading can mean anything: the noise that the sample format's own rounding puts
// into every measurement, whatever the signal.
//
// Rounding each sample to the format adds an error of variance q^2 / 12 per channel for an
// integer format with step q (full scale 1: q = 2^-15 for s16, 2^-23 for s24), so q^2 / 6 per
// complex sample. A float keeps 24 significant bits instead of a fixed step: its error grows with
// the sample, about 0.154 x 2^-48 of the signal's power (the step 2^-23 of the binade, squared,
// over 12, averaged over mantissas spread evenly on a log scale). s32 is held in the same float
// when measured, so the same applies to it.
//
// A component demodulated over n samples with the window reads noise of variance s2 per complex
// sample as s2 x sum w^2 / (sum w)^2 in its power: ComponentNoiseGain(n), about 2.63 / n for the
// seven-term window (the window's processing gain). A reading whose power is below that noise
// cannot be told from the rounding itself: it is below the measurement's floor.
#pragma once

#include <cstddef>

#include "measure/iq_block.h"

namespace iqtone::measure {

// sum w^2 / (sum w)^2 of the analysis window over n samples.
double ComponentNoiseGain(std::size_t n);

// The rounding noise of the format, per complex sample (full scale 1), for a signal of the given
// mean power |z|^2.
double QuantizationVariance(SampleFormat format, double meanPower);

}  // namespace iqtone::measure
