/*
 * Filters a stereo stream with two sets of complex taps, one acting on the signal and one on its
 * conjugate, using block FFTs. The constructor turns the taps into spectra and makes the plans;
 * after that Process collects input into the time buffer while handing out the previous block's
 * results from the same positions. Each time a block fills up, RunBlock transforms it, mixes each
 * bin with its mirror bin, transforms back and shifts the history. The buffers and the fill count
 * carry over between calls, so one object serves one stream at a time.
 */
#include "measure/widelylinear.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "measure/fftplan.h"

namespace iqtone::measure {

namespace {

fftwf_complex* Raw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

std::size_t PowerOfTwoAtLeast(std::size_t v) {
  std::size_t n = 1;
  while (n < v) n *= 2;
  return n;
}

// The taps' spectrum in double precision, scaled for the unnormalised inverse transform.
std::vector<std::complex<float>> SpectrumOf(const std::vector<std::complex<double>>& h,
                                            std::size_t n) {
  FftPlan plan(n);
  // Zero padding to n lets the two tap sets differ in length.
  for (std::size_t j = 0; j < n; ++j) plan.In()[j] = j < h.size() ? h[j] : 0.0;
  plan.Execute();
  std::vector<std::complex<float>> out(n);
  for (std::size_t m = 0; m < n; ++m)
    out[m] = std::complex<float>(plan.Out()[m] / static_cast<double>(n));
  return out;
}

}  // namespace

WidelyLinearFilter::WidelyLinearFilter(const std::vector<std::complex<double>>& h1,
                                       const std::vector<std::complex<double>>& h2, std::size_t hop)
    : taps_(std::max(h1.size(), h2.size())) {
  if (taps_ == 0) throw std::invalid_argument("WidelyLinearFilter: no taps");
  // Overlap-save needs n >= hop + taps - 1. With 300 taps and hop 0, n is 2048 and the hop 1749;
  // with a hop of 256, 555 rounds up to 1024 and the hop stays 256.
  n_ = hop == 0 ? PowerOfTwoAtLeast(std::max<std::size_t>(1024, 4 * taps_))
                : PowerOfTwoAtLeast(hop + taps_ - 1);
  hop_ = hop == 0 ? n_ - taps_ + 1 : hop;
  h1_ = SpectrumOf(h1, n_);
  h2_ = SpectrumOf(h2, n_);
  // FFTW's planner is not thread-safe, so making and destroying plans is done under a shared
  // mutex; executing a plan needs no lock.
  const std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  for (auto* p : {&time_, &spectrum_, &mixed_, &result_})
    *p = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n_));
  const int n = static_cast<int>(n_);
  // Planned by estimate, not measured: a measured plan made the live corrector no faster at
  // 192000 Hz, and measuring would cost every start its time (and overwrite the arrays).
  forward_ = fftwf_plan_dft_1d(n, Raw(time_), Raw(spectrum_), FFTW_FORWARD, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_1d(n, Raw(mixed_), Raw(result_), FFTW_BACKWARD, FFTW_ESTIMATE);
  // The fresh arrays are uninitialised, and Process reads result_ before the first block has run,
  // so they must be cleared here.
  Reset();
}

WidelyLinearFilter::~WidelyLinearFilter() {
  const std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  for (auto* p : {time_, spectrum_, mixed_, result_}) fftwf_free(p);
}

void WidelyLinearFilter::Reset() {
  for (auto* p : {time_, spectrum_, mixed_, result_})
    std::fill(p, p + n_, std::complex<float>(0.0f, 0.0f));
  fill_ = 0;
}

void WidelyLinearFilter::RunBlock() {
  fftwf_execute(static_cast<fftwf_plan>(forward_));
  const std::size_t n = n_;
  // As pairs of floats: std::complex's product checks for infinities on every call.
  const auto* x = reinterpret_cast<const float*>(spectrum_);
  const auto* a = reinterpret_cast<const float*>(h1_.data());
  const auto* b = reinterpret_cast<const float*>(h2_.data());
  auto* y = reinterpret_cast<float*>(mixed_);
  for (std::size_t m = 0; m < n; ++m) {
    // r is the mirror bin -f: for n = 8, bin 3 pairs with bin 5, and the modulus maps bin 0 to
    // itself. Negating the imaginary part below gives the conjugate.
    const std::size_t k = 2 * m, r = 2 * ((n - m) % n);
    const float xr = x[k], xi = x[k + 1], cr = x[r], ci = -x[r + 1];
    y[k] = a[k] * xr - a[k + 1] * xi + b[k] * cr - b[k + 1] * ci;
    y[k + 1] = a[k] * xi + a[k + 1] * xr + b[k] * ci + b[k + 1] * cr;
  }
  fftwf_execute(static_cast<fftwf_plan>(inverse_));
  // The newest frames become the next block's history.
  std::memmove(time_, time_ + hop_, (n_ - hop_) * sizeof(std::complex<float>));
}

void WidelyLinearFilter::Process(const float* in, float* out, std::size_t frames) {
  // The results before this offset are contaminated by the wrap-around of the circular convolution
  // and are never handed out.
  const std::size_t first = n_ - hop_;  // where a block's new input and valid output start
  while (frames > 0) {
    const std::size_t m = std::min(frames, hop_ - fill_);
    std::complex<float>* z = time_ + first + fill_;
    // All m input frames are stored before any output is written, which is what allows in and out
    // to be the same buffer. The right channel becomes the real part and the left the imaginary
    // part, and the output loop undoes this.
    for (std::size_t i = 0; i < m; ++i) z[i] = {in[2 * i + 1], in[2 * i]};
    const std::complex<float>* y = result_ + first + fill_;
    for (std::size_t i = 0; i < m; ++i) {
      out[2 * i] = y[i].imag();
      out[2 * i + 1] = y[i].real();
    }
    fill_ += m;
    in += 2 * m;
    out += 2 * m;
    frames -= m;
    // With a hop of 256 and calls of 100 frames, the third call takes 56 frames, runs the block,
    // and then places the other 44 in the next one.
    if (fill_ == hop_) {
      RunBlock();
      fill_ = 0;
    }
  }
}

}  // namespace iqtone::measure
