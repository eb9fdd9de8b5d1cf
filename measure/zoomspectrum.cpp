/*
 * Turns a stream of complex samples into a power spectrum of one narrow span. DesignZoom settles
 * decimation, filter taps and transform length; ZoomDecimator::Feed then mixes, filters and stores
 * decimated samples in a ring, carrying filter history and phase from call to call.
 * ZoomSpectrum::Update reads the newest of that ring, transforms them, averages over a second ring
 * of past spectra, then cuts out the span and applies the hold. Feeding and updating are
 * independent: Update may run at any rate and reuses whatever the ring holds.
 */
#include "measure/zoomspectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/window.h"

namespace iqtone::measure {

namespace {

// The mix's phasor is made afresh from the sample's number this often, so the rounding of the
// recurrence between never grows past a few parts in 1e13.
constexpr std::size_t kExactEvery = 1024;

// Sums the power series of I0, where term k is the one before times (x/2)^2 / k^2, until a term is
// too small to change a double.
double BesselI0(double x) {
  double sum = 1, term = 1;
  const double q = 0.25 * x * x;
  for (int k = 1; k < 500; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < 1e-18 * sum) break;
  }
  return sum;
}

std::complex<double> PhasorAt(double cyclesPerSample, std::uint64_t n) {
  // In long double and reduced to a turn before the cosine: the product grows with the stream.
  const long double turns = static_cast<long double>(cyclesPerSample) * static_cast<long double>(n);
  const double frac = static_cast<double>(turns - std::floor(turns));
  const double a = -2 * std::numbers::pi * frac;
  return {std::cos(a), std::sin(a)};
}

std::size_t PowerOfTwoAtLeast(double x) {
  std::size_t p = 1;
  while (static_cast<double>(p) < x) p *= 2;
  return p;
}

}  // namespace

std::vector<double> LowPassTaps(double rate, double passHz, double stopHz, double attenuationDb) {
  const double cut = 0.5 * (passHz + stopHz) / rate;  // cycles per sample
  const double width = 2 * std::numbers::pi * (stopHz - passHz) / rate;
  const double a = attenuationDb;
  // Kaiser's empirical formulas: beta sets the sidelobe level, and the length grows as the
  // transition narrows. At 192 kHz, passing 500 Hz and stopping from 2500 Hz at 140 dB, width is
  // 0.0654 and n comes to 884, made 885 so that a tap sits exactly at the centre.
  const double beta = a > 50   ? 0.1102 * (a - 8.7)
                      : a > 21 ? 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21)
                               : 0.0;
  std::size_t n = static_cast<std::size_t>(std::ceil((a - 8) / (2.285 * width))) + 1;
  n |= 1;
  const double m = static_cast<double>(n - 1) / 2;
  std::vector<double> taps(n);
  const double i0 = BesselI0(beta);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) - m;
    const double x = 2 * std::numbers::pi * cut * t;
    const double sinc = t == 0 ? 2 * cut : std::sin(x) / (std::numbers::pi * t);
    const double r = m > 0 ? t / m : 0;
    taps[i] = sinc * BesselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0;
    sum += taps[i];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

ZoomDesign DesignZoom(std::int32_t rate, double centreHz, double spanHz) {
  ZoomDesign d;
  d.rate = rate;
  const double r = static_cast<double>(rate);
  d.spanHz = std::clamp(spanHz, kZoomMinSpanHz, r);
  // Keeps the whole span inside +-rate / 2: at 48 kHz a 10 kHz span asked for at 22 kHz is centred
  // on 19 kHz.
  d.centreHz = std::clamp(centreHz, -r / 2 + d.spanHz / 2, r / 2 - d.spanHz / 2);
  while (2.0 * d.decimation <= r / (2 * d.spanHz)) d.decimation *= 2;
  const double decimated = d.DecimatedRate();
  // std::clamp needs its bounds in order, so the rate must be at least 1024 Hz for rate / 8192 to
  // reach the finest bin.
  const double bin = std::clamp(d.spanHz / 2048, kZoomFinestBinHz, r / 8192);
  // The factor just under 1 stops a rounding error from doubling a length that is already a power
  // of two.
  d.points = std::max(ZoomSpectrum::kFirstPoints, PowerOfTwoAtLeast(decimated / bin * (1 - 1e-12)));
  if (d.decimation == 1) {
    d.taps = {1.0};
  } else {
    // After decimation, input from decimated - span / 2 upwards folds back into the span, so the
    // stopband starts there. A 1000 Hz span at 192 kHz decimates by 64 to 3000 Hz, giving a stop
    // edge of 2500 Hz.
    d.taps = LowPassTaps(r, d.spanHz / 2, decimated - d.spanHz / 2, kZoomStopbandDb);
  }
  return d;
}

void MixDown(const std::complex<float>* in, std::size_t n, double cyclesPerSample,
             std::uint64_t start, std::complex<double>* out) {
  const double a = -2 * std::numbers::pi * cyclesPerSample;
  const std::complex<double> step(std::cos(a), std::sin(a));
  std::complex<double> ph;
  // The products written out: std::complex's operator* checks every one for infinities and NaN
  // through a library call, which cost more than the rest of the zoom at 192 kHz.
  for (std::size_t i = 0; i < n; ++i) {
    // True at i = 0 too, so ph is set before its first use and each block continues the phase of
    // the one before.
    if (i % kExactEvery == 0) ph = PhasorAt(cyclesPerSample, start + i);
    const double re = in[i].real(), im = in[i].imag();
    out[i] = {re * ph.real() - im * ph.imag(), re * ph.imag() + im * ph.real()};
    ph = {ph.real() * step.real() - ph.imag() * step.imag(),
          ph.real() * step.imag() + ph.imag() * step.real()};
  }
}

std::complex<double> FilterAt(const std::vector<double>& taps, const std::complex<double>* first) {
  // The standard guarantees that an array of std::complex<double> can be read as alternating real
  // and imaginary doubles.
  const double* x = reinterpret_cast<const double*>(first);
  const double* h = taps.data();
  const std::size_t n = taps.size();
  double re = 0, im = 0;
#pragma omp simd reduction(+ : re, im)
  for (std::size_t k = 0; k < n; ++k) {
    re += h[k] * x[2 * k];
    im += h[k] * x[2 * k + 1];
  }
  return {re, im};
}

// Keeps a reference to the design, not a copy, so the design must outlive the decimator.
ZoomDecimator::ZoomDecimator(const ZoomDesign& design) : design_(design) { Clear(); }

void ZoomDecimator::Clear() {
  fed_ = 0;
  mixed_.clear();
  // The first output waits for a whole filter's worth of stream: none of it made of zeros.
  next_ = design_.taps.size() - 1;
  out_.assign(design_.points, {});
  head_ = 0;
  held_ = 0;
}

void ZoomDecimator::Feed(const std::complex<float>* iq, std::size_t frames) {
  const std::size_t old = mixed_.size();
  mixed_.resize(old + frames);
  MixDown(iq, frames, design_.centreHz / design_.rate, fed_, mixed_.data() + old);
  fed_ += frames;
  const std::size_t d = static_cast<std::size_t>(design_.decimation);
  // next_ never falls below taps.size() - 1, so the filter's first input stays inside mixed_. With
  // 885 taps and decimation 64, a first feed of 1000 frames gives outputs at 884 and 948 and
  // leaves next_ at 1012; 128 samples are then dropped and next_ returns to 884.
  for (; next_ < mixed_.size(); next_ += d) {
    out_[head_] = FilterAt(design_.taps, mixed_.data() + next_ - (design_.taps.size() - 1));
    head_ = (head_ + 1) % out_.size();
    held_ = std::min(held_ + 1, out_.size());
  }
  const std::size_t keepFrom = std::min(next_ - (design_.taps.size() - 1), mixed_.size());
  mixed_.erase(mixed_.begin(), mixed_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
  next_ -= keepFrom;
}

void ZoomDecimator::Newest(std::size_t count, std::complex<double>* out) const {
  count = std::min(count, held_);
  const std::size_t n = out_.size();
  // Adding n before subtracting count keeps the unsigned index from wrapping below zero.
  for (std::size_t i = 0; i < count; ++i) out[i] = out_[(head_ + n - count + i) % n];
}

// The decimator is given the member design_, not the argument, so its reference lives as long as
// this object; design_ must stay declared before decimator_.
ZoomSpectrum::ZoomSpectrum(const ZoomDesign& design) : design_(design), decimator_(design_) {}

void ZoomSpectrum::SetAveraging(int spectra) {
  averaging_ = std::max(1, spectra);
  history_.clear();
  next_ = 0;
  held_ = 0;
  holding_ = false;
}

void ZoomSpectrum::SetHold(TraceHold hold) {
  hold_ = hold;
  holding_ = false;
}

void ZoomSpectrum::Clear() {
  decimator_.Clear();
  // Without a plan Points() reads 0, and the next Update builds one for whatever length the
  // refilled ring allows.
  plan_.reset();
  SetAveraging(averaging_);
  span_.clear();
}

void ZoomSpectrum::Plan(std::size_t points) {
  plan_ = std::make_unique<FftPlan>(points);
  window_.resize(points);
  FillWindow(window_.data(), nullptr, points);
  double sum = 0;
  for (double w : window_) sum += w;
  // Dividing by the squared window sum gives a full-scale tone at a bin's centre a power of 1,
  // whatever the length.
  norm_ = 1.0 / (sum * sum);
  newest_.resize(points);
  power_.resize(points);
  mean_.resize(points);
  centred_.resize(points);
  // Spectra of another length are not averaged with these.
  SetAveraging(averaging_);
}

bool ZoomSpectrum::Update() {
  const std::size_t have = decimator_.Held();
  if (have < kFirstPoints) return false;
  // With 3000 samples held this settles on 2048; design_.points is itself a power of two, so a
  // full ring reaches it exactly.
  std::size_t p = kFirstPoints;
  while (p * 2 <= std::min(have, design_.points)) p *= 2;
  if (!plan_ || plan_->Size() != p) Plan(p);
  decimator_.Newest(p, newest_.data());
  std::complex<double>* in = plan_->In();
  for (std::size_t i = 0; i < p; ++i) in[i] = window_[i] * newest_[i];
  plan_->Execute();
  const std::complex<double>* out = plan_->Out();
  for (std::size_t k = 0; k < p; ++k) power_[k] = std::norm(out[k]) * norm_;
  // SetAveraging empties the history, so it is allocated here, once the length p is known. It
  // fills from index 0, so its first held_ entries are the valid ones.
  if (history_.size() < static_cast<std::size_t>(averaging_)) {
    history_.resize(static_cast<std::size_t>(averaging_), std::vector<double>(p));
  }
  history_[next_] = power_;
  next_ = (next_ + 1) % history_.size();
  held_ = std::min(held_ + 1, history_.size());
  MeanOfSpectra(history_.data(), held_, p, mean_.data());
  Centred(mean_.data(), p, centred_.data());
  // The bins within the span: the filter's transition band and what it lets alias lie beyond.
  binHz_ = design_.DecimatedRate() / static_cast<double>(p);
  // The 1e-9 keeps a whole number of bins from being floored to one fewer. For a 1000 Hz span at
  // 3000 Hz and 8192 points, half is 1365 and 2731 bins are kept, the middle one at the span's
  // centre.
  const std::size_t half =
      std::min(p / 2, static_cast<std::size_t>(std::floor(design_.spanHz / 2 / binHz_ + 1e-9)));
  const std::size_t from = p / 2 - half;
  const std::size_t to = std::min(p, p / 2 + half + 1);
  latest_.assign(centred_.begin() + static_cast<std::ptrdiff_t>(from),
                 centred_.begin() + static_cast<std::ptrdiff_t>(to));
  // Converted to double before subtracting, since from is at most p / 2 and the unsigned
  // difference would wrap.
  firstHz_ = design_.centreHz + (static_cast<double>(from) - static_cast<double>(p / 2)) * binHz_;
  if (span_.size() != latest_.size()) holding_ = false;
  span_.resize(latest_.size());
  // The first spectrum after a restart goes in with kNone, so the hold setting takes effect from
  // the second and nothing older is carried over.
  HoldSpectrum(latest_.data(), latest_.size(), holding_ ? hold_ : TraceHold::kNone, span_.data());
  holding_ = hold_ != TraceHold::kNone;
  return true;
}

}  // namespace iqtone::measure
