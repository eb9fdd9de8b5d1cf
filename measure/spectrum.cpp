#include "measure/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <stdexcept>

#include "measure/window.h"

namespace iqtone::measure {

std::mutex& FftwPlannerMutex() {
  static std::mutex m;
  return m;
}

DetectionSpectrum::DetectionSpectrum(std::size_t n)
    : n_(n), window_(n), windowU_(n), power_(n), cross_(n) {
  FillWindow(window_.data(), windowU_.data(), n);
  double sum = 0;
  double sum2 = 0;
  for (double w : window_) {
    sum += w;
    sum2 += w * w;
  }
  norm_ = 1.0 / (sum * sum);
  noiseGain_ = sum2 * norm_;
  std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  in_ = fftw_malloc(sizeof(fftw_complex) * n);
  out_ = fftw_malloc(sizeof(fftw_complex) * n);
  inU_ = fftw_malloc(sizeof(fftw_complex) * n);
  outU_ = fftw_malloc(sizeof(fftw_complex) * n);
  plan_ = fftw_plan_dft_1d(static_cast<int>(n), static_cast<fftw_complex*>(in_),
                           static_cast<fftw_complex*>(out_), FFTW_FORWARD, FFTW_ESTIMATE);
}

DetectionSpectrum::~DetectionSpectrum() {
  std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  fftw_free(in_);
  fftw_free(out_);
  fftw_free(inU_);
  fftw_free(outU_);
}

void DetectionSpectrum::Compute(const std::complex<float>* iq, std::size_t frames,
                                std::size_t maxSegments) {
  if (frames < n_) throw std::invalid_argument("fewer frames than one FFT");
  std::fill(power_.begin(), power_.end(), 0.0);
  std::fill(cross_.begin(), cross_.end(), 0.0);
  segments_ = std::max<std::size_t>(1, std::min(maxSegments, frames / n_));
  auto* in = static_cast<fftw_complex*>(in_);
  auto* out = static_cast<fftw_complex*>(out_);
  auto* inU = static_cast<fftw_complex*>(inU_);
  auto* outU = static_cast<fftw_complex*>(outU_);
  const auto plan = static_cast<fftw_plan>(plan_);
  for (std::size_t s = 0; s < segments_; ++s) {
    // Evenly spread, the first at the start and the last at the end of the block.
    const std::size_t start = segments_ == 1 ? 0 : s * (frames - n_) / (segments_ - 1);
    const std::complex<float>* z = iq + start;
    for (std::size_t i = 0; i < n_; ++i) {
      const double re = z[i].real();
      const double im = z[i].imag();
      in[i][0] = window_[i] * re;
      in[i][1] = window_[i] * im;
      inU[i][0] = windowU_[i] * re;
      inU[i][1] = windowU_[i] * im;
    }
    fftw_execute_dft(plan, in, out);
    fftw_execute_dft(plan, inU, outU);
    for (std::size_t k = 0; k < n_; ++k) {
      power_[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
      // Im(X_u conj X); both carry the same phase factor of the FFT's time origin.
      cross_[k] += outU[k][1] * out[k][0] - outU[k][0] * out[k][1];
    }
  }
  const double scale = norm_ / static_cast<double>(segments_);
  for (std::size_t k = 0; k < n_; ++k) {
    power_[k] *= scale;
    cross_[k] *= scale;
  }
}

}  // namespace iqtone::measure
