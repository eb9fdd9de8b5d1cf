// The averaged spectrum used to find the tones and the noise floor: windowed FFTs of a few
// stretches spread over the block, through FFTW with plans made once per size.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "measure/fftplan.h"
#include "measure/framesource.h"

namespace iqtone::measure {

class DetectionSpectrum {
 public:
  // Plans FFTs of n points (a power of two).
  explicit DetectionSpectrum(std::size_t n);

  std::size_t Size() const { return n_; }

  // Averages up to maxSegments windowed FFTs of n points taken evenly from iq (frames >= n).
  void Compute(const std::complex<float>* iq, std::size_t frames, std::size_t maxSegments);
  // The same from a source, reading only the stretches averaged.
  void Compute(const FrameSource& source, std::size_t maxSegments);

  // Per bin in FFT order, scaled so that a tone of complex amplitude c centred on a bin reads
  // |c|^2: the mean power, and the mean of Im(X_u conj X) on the same scale, where X_u is the
  // spectrum with the window weighted by u (its ratio to the power locates a tone in its bin).
  const std::vector<double>& Power() const { return power_; }
  const std::vector<double>& Cross() const { return cross_; }
  std::size_t Segments() const { return segments_; }
  // Noise of variance s2 per complex sample reads s2 * NoiseGain() in every bin.
  double NoiseGain() const { return noiseGain_; }

 private:
  void Begin(std::size_t frames, std::size_t maxSegments);
  std::size_t SegmentStart(std::size_t s, std::size_t frames) const;
  void Accumulate(const std::complex<float>* z);  // one stretch of n frames
  void Finish();

  std::size_t n_;
  std::vector<double> window_;
  std::vector<double> windowU_;
  double norm_ = 0;  // 1 / (sum w)^2
  double noiseGain_ = 0;
  FftPlan fft_;  // pair 0: the window, pair 1: the window weighted by u
  std::vector<double> power_;
  std::vector<double> cross_;
  std::size_t segments_ = 0;
};

}  // namespace iqtone::measure
