// Measures a loop from a recording of the loop stimulus (loopstimulus.h), and works out the
// correction of the right channel that nulls the image at every frequency of its grid.
//
// Per tone and segment, each channel is demodulated at the tone's frequency as the recording's
// clock sees it, and the ratio rho = right / left of the two phasors is kept. A linear loop maps
// the ratio q that was sent to the ratio that arrives by a Moebius map,
//   rho(q) = (a + b q) / (c + d q),
// whatever it does (different filters per channel, a skew, one channel leaking into the other as
// a quadrature phase error does). The three segments send q = i (+f), -i (-f) and 1 (the right
// channel a sine), which fixes the map at each frequency. A tone at +f arrives clean when
// rho = i, one at -f when rho = -i; inverting the map there gives the factor k on the right
// channel's coefficient (as the precise synthesizer applies it) that makes it so:
//   +f: k = -i rho^-1(i),    -f: k = -i conj(rho^-1(-i)).
// Nothing here depends on the loop's latency or its clock, which only decide where and at what
// frequency each tone is read.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/loopstimulus.h"

namespace iqtone::measure {

struct LoopPoint {
  double freqHz = 0;  // signed
  // The right channel against the left as it arrives, sent clean: gain and phase in the way the
  // analyzer reports them (right = g A cos(2 pi f t + phi) for left = A sin(2 pi f t)).
  double gainDb = 0;
  double phaseDeg = 0;
  // The factor on the right channel that corrects the image here, as far as the measurement
  // supports it: the measured factor smoothed with its neighbours (loopsmooth.h).
  std::complex<double> correction{1.0, 0.0};
  double imageDbc = 0;  // the image at -f of a clean tone sent at f, before correction
  double snrDb = 0;     // the weaker channel's tone against the noise near it
  // The factor this point alone asks for, and its standard deviation against its size (from the
  // noise, the quantization and the tones' SNR): a correction off by u leaves an image of
  // u / 2, so 20 log10(u / 2) is the image this point alone can be trusted down to.
  std::complex<double> measuredCorrection{1.0, 0.0};
  // The part of the correction that does not turn with a skew of the right channel (what
  // undoes its leak of the left channel): interpolated apart from the rest, which does.
  std::complex<double> fixedCorrection{0.0, 0.0};
  double uncertainty = 0;
  // The same for the correction applied (smoothing averages the noise down, and the fit's
  // residual counts in it): the image the correction is expected to leave.
  double appliedUncertainty = 0;
  bool used = true;  // false: the tone did not come back well enough to say anything
  // The standard deviations of fixedCorrection and of the rest as measured (not in a profile).
  double fixedSpread = 0, restSpread = 0;
};

// The image a correction off by the relative uncertainty u leaves, in dBc.
inline double ImageFloorDbc(double u) { return 20.0 * std::log10(std::max(u, 1e-15) / 2.0); }

struct LoopMeasurement {
  bool ok = false;
  std::string error;  // one line when not ok

  double latencySeconds = 0;  // where the stimulus starts in the recording
  double clockPpm = 0;        // the recording's clock against the stimulus's
  double noiseDbfsHz = 0;     // noise density near the tones, per channel (0 dBFS: full-scale sine)
  double minSnrDb = 0;
  // The constant part of the response: gain, phase and skew of the right channel against the
  // left, fitted across the middle of the band (as iqtone-analyze reports an imbalance).
  double gainDb = 0;
  double phaseDeg = 0;
  double skewUs = 0;       // whole frames included
  int rightLagFrames = 0;  // whole frames the right channel arrived after the left (in skewUs)
  std::vector<LoopPoint> points;  // rising frequency, -f side first
};

struct LoopLimits {
  // The image the correction is to reach; the tones must stand this far and 6 dB more above the
  // noise.
  double targetDbc = -90.0;
  // Clock offsets beyond this mean another rate, not a clock.
  double maxClockPpm = 1000.0;
  // The rate a sound server is known to resample the loop to and back (0: none known); a loop
  // that cuts the band then names it rather than guessing it from where the tones stop.
  std::int32_t resampledAt = 0;
};

// recording: interleaved left/right, full scale 1.0, at the stimulus's rate. It may begin with
// anything (up to a few seconds of other sound) and go on after the stimulus.
// The constant part (gain, phase, skew) as the factor on the right channel that undoes it.
std::complex<double> ConstantPartCorrection(double gainDb, double phaseDeg, double skewUs,
                                            double freqHz);

LoopMeasurement MeasureLoop(const LoopStimulus& s, const double* recording, std::size_t frames,
                            const LoopLimits& limits = {});

}  // namespace iqtone::measure
