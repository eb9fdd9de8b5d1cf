/*
 * Averages the power spectra of several windowed stretches of a block, together with a cross term
 * between two differently windowed transforms of the same samples. Both Compute forms follow the
 * same path: Begin clears the sums and fixes the number of stretches, Accumulate adds one stretch
 * at a time, and Finish scales the sums into means. The sums and the FFT buffers are members, so
 * each Compute replaces the previous result and one object cannot serve two computations at once.
 */
#include "measure/spectrum.h"

#include <algorithm>
#include <stdexcept>

#include "measure/window.h"

namespace iqtone::measure {

DetectionSpectrum::DetectionSpectrum(std::size_t n)
    : n_(n), window_(n), windowU_(n), fft_(n, 2), power_(n), cross_(n) {
  FillWindow(window_.data(), windowU_.data(), n);
  double sum = 0;
  double sum2 = 0;
  for (double w : window_) {
    sum += w;
    sum2 += w * w;
  }
  // A tone centred on a bin adds up to its amplitude times the window's sum, hence the square. For
  // a window of four ones, norm_ is 1/16 and noiseGain_ is 4/16 = 0.25.
  norm_ = 1.0 / (sum * sum);
  noiseGain_ = sum2 * norm_;
}

void DetectionSpectrum::Compute(const std::complex<float>* iq, std::size_t frames,
                                std::size_t maxSegments) {
  Begin(frames, maxSegments);
  for (std::size_t s = 0; s < segments_; ++s) Accumulate(iq + SegmentStart(s, frames));
  Finish();
}

void DetectionSpectrum::Compute(const FrameSource& source, std::size_t maxSegments) {
  // Samples already in one piece are used in place; otherwise each stretch is read into a buffer
  // of n frames.
  if (const std::complex<float>* iq = source.Contiguous()) {
    return Compute(iq, source.Frames(), maxSegments);
  }
  const std::size_t frames = source.Frames();
  Begin(frames, maxSegments);
  std::vector<std::complex<float>> segment(n_);
  for (std::size_t s = 0; s < segments_; ++s) {
    source.Read(SegmentStart(s, frames), n_, segment.data());
    Accumulate(segment.data());
  }
  Finish();
}

void DetectionSpectrum::Begin(std::size_t frames, std::size_t maxSegments) {
  // This check also keeps frames - n_ in SegmentStart from wrapping below zero.
  if (frames < n_) throw std::invalid_argument("fewer frames than one FFT");
  std::fill(power_.begin(), power_.end(), 0.0);
  std::fill(cross_.begin(), cross_.end(), 0.0);
  // At most frames / n_ stretches are taken, so they never overlap; a maxSegments of 0 still gives
  // one.
  segments_ = std::max<std::size_t>(1, std::min(maxSegments, frames / n_));
}

// Evenly spread, the first at the start and the last at the end of the block.
std::size_t DetectionSpectrum::SegmentStart(std::size_t s, std::size_t frames) const {
  // With n = 1024, 5000 frames and 3 stretches, the starts are 0, 1988 and 3976, and the last
  // stretch ends exactly at 5000. A single stretch is handled apart to avoid dividing by zero.
  return segments_ == 1 ? 0 : s * (frames - n_) / (segments_ - 1);
}

void DetectionSpectrum::Accumulate(const std::complex<float>* z) {
  std::complex<double>* in = fft_.In(0);
  std::complex<double>* inU = fft_.In(1);
  const std::complex<double>* out = fft_.Out(0);
  const std::complex<double>* outU = fft_.Out(1);
  for (std::size_t i = 0; i < n_; ++i) {
    const double re = z[i].real();
    const double im = z[i].imag();
    in[i] = {window_[i] * re, window_[i] * im};
    inU[i] = {windowU_[i] * re, windowU_[i] * im};
  }
  fft_.Execute(0);
  fft_.Execute(1);
  for (std::size_t k = 0; k < n_; ++k) {
    const double re = out[k].real();
    const double im = out[k].imag();
    power_[k] += re * re + im * im;
    // Im(X_u conj X); both carry the same phase factor of the FFT's time origin.
    cross_[k] += outU[k].imag() * re - outU[k].real() * im;
  }
}

void DetectionSpectrum::Finish() {
  const double scale = norm_ / static_cast<double>(segments_);
  for (std::size_t k = 0; k < n_; ++k) {
    power_[k] *= scale;
    cross_[k] *= scale;
  }
}

}  // namespace iqtone::measure
