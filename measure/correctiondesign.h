// The correction filter of a calibrated loop for any signal, not only for tones: a widely-linear
// FIR, y = h1 * z + h2 * conj(z) on the complex stream z = right + i left, designed from a
// calibration profile. Run it with WidelyLinearFilter (widelylinear.h).
//
// The profile holds, per frequency, the factor k(f) on the right channel that nulls the image of
// a tone at f sent through the loop (transmit), and how the loop answers a clean tone at +f and
// at -f (receive). A factor per signed frequency on the right channel is the real-in, real-out
// pair right' = Re(K z): the left channel passes as it is (delayed), so
//   h1 = (k + delta) / 2,  h2 = (conj(k) - delta) / 2
// where k is the FIR whose response is k(f). The same structure serves receiving, with the
// factor that, applied after the loop, takes both clean answers back to clean tones:
//   k_rx(+f) = p22 - i p21,  k_rx(-f) = conj(p22 + i p21),
//   p22 = 2 i / (rho+ - rho-),  p21 = i - p22 rho+,
// rho+- being the right-to-left ratio that arrives for a clean tone at +-f. When the left
// channel takes nothing of the right on its way (each channel's own filters, skew, a right
// channel leaking some of the left) the two factors are the same; when the left channel takes
// some of the right (a quadrature error split between the channels) they differ.
//
// The taps are fitted by weighted least squares on a fine frequency grid: the profile's band
// (from its lowest to its highest point on each side) carries the weight; around 0 Hz and around
// half the rate, where the profile says nothing, the filter follows a smooth bridge with a small
// weight, so that it neither swings wide nor needs the length that a response kept exact down
// to 0 Hz would. The length is the shortest that keeps the image of the fit at or below the
// target across the band (or the longest allowed).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "measure/loopprofile.h"

namespace iqtone::measure {

enum class CorrectionDirection {
  kTransmit,  // corrector, then the loop: the stream to be played
  kReceive,   // the loop, then the corrector: a recording
};

const char* CorrectionDirectionName(CorrectionDirection d);  // "tx", "rx"

struct CorrectionDesignLimits {
  // The image the fit itself may leave (the loop's own noise and the profile's accuracy come on
  // top).
  double targetDbc = -100.0;
  std::size_t maxTaps = 16385;
  // Seek the least delay at that length (more design time): for a filter run live or handed to
  // another program. Offline the delay is taken out, and centred taps are found fastest.
  bool shortestDelay = false;
};

struct CorrectionFilter {
  std::int32_t rate = 48000;
  CorrectionDirection direction = CorrectionDirection::kTransmit;
  // Both channels come out this many frames later than they went in.
  std::size_t delayFrames = 0;
  // y[n] = sum_j h1[j] z[n - j] + h2[j] conj(z[n - j]), z = right + i left; h1[0] multiplies the
  // newest frame.
  std::vector<std::complex<double>> h1, h2;
  double bandLowHz = 0;  // the band the profile covers, on each side of 0 Hz
  double bandHighHz = 0;
  double fitImageDbc = 0;  // the worst image the taps leave across the band, against the profile
};

// The factor on the right channel for the direction, interpolated between the profile's points:
// through the loop's whole two-channel response where the points pair up at +f and -f (as the
// calibration makes them), which follows a skew of any size; else as the precise synthesizer
// interpolates the corrections.
std::shared_ptr<const dsp::RightChannelCorrection> RightFactorFor(const CalibrationProfile& p,
                                                                  CorrectionDirection d);

CorrectionFilter DesignCorrection(const CalibrationProfile& p, CorrectionDirection d,
                                  const CorrectionDesignLimits& limits = {});

// What the taps do to the right channel, as the factor k(f) on it at freqHz (signed), the
// filter's own delay taken out: the response of h1 + conj(h2).
std::complex<double> RightFactorOf(const CorrectionFilter& f, double freqHz);

}  // namespace iqtone::measure
