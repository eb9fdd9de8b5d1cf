// Checking a calibration through the loop: tones halfway between the stimulus's grid points
// (where the correction is interpolated, so where it is least sure), played on one side of 0 Hz
// at a time, and the image each of them has once it comes back.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "measure/loopstimulus.h"

namespace iqtone::measure {

// Halfway between each tone of the stimulus's first section and the grid tone above it, from
// 200 Hz to 0.45 of the rate, rising; at most as many as the first section has tones.
std::vector<double> CheckFrequencies(const LoopStimulus& s);

// For each tone at sign * freqs[i] in the n samples at iq (right + j left), the image at the
// opposite frequency against the tone, in dBc, and (when toneDbfs is given) the tone's own level
// in dBFS. clockPpm is the recording's clock against the player's: a tone sent at f is read at
// f / (1 + clockPpm 1e-6).
std::vector<double> CheckImagesDbc(const std::complex<float>* iq, std::size_t n, double rate,
                                   const std::vector<double>& freqs, double sign,
                                   double clockPpm = 0.0, std::vector<double>* toneDbfs = nullptr);

// Whether the n samples at iq drop out somewhere: a stretch of blockFrames whose power is more
// than 20 dB below the median stretch's (frames lost and filled with silence on the way).
bool DropsOut(const std::complex<float>* iq, std::size_t n, std::size_t blockFrames);

}  // namespace iqtone::measure
