/*
 * Turns blocks of complex samples into an averaged, optionally held power trace. Each Add windows
 * and transforms one block into a ring of past spectra, averages the filled slots, moves 0 Hz to
 * the middle and merges the result into the held trace. Decibels wait for a reader, so Dbfs,
 * though const, writes shared state and must not overlap another call to it or to Add.
 */
#include "measure/livespectrum.h"

#include <algorithm>
#include <cmath>

#include "measure/window.h"

namespace iqtone::measure {

void Centred(const double* power, std::size_t n, double* centred) {
  // The upper half of the FFT's bins (the negative frequencies) first, in two straight runs.
  const std::size_t half = n / 2;
  std::copy(power + half, power + n, centred);
  // With n = 8, bins 4 to 7 go to places 0 to 3 and bin 0 lands at 4. The arrays must not overlap,
  // as power is still read here.
  std::copy(power, power + half, centred + (n - half));
}

void MeanOfSpectra(const std::vector<double>* spectra, std::size_t count, std::size_t n,
                   double* mean) {
  std::fill(mean, mean + n, 0.0);
  for (std::size_t j = 0; j < count; ++j) {
    const double* s = spectra[j].data();
    for (std::size_t k = 0; k < n; ++k) mean[k] += s[k];
  }
  const double scale = count > 0 ? 1.0 / static_cast<double>(count) : 0.0;
  for (std::size_t k = 0; k < n; ++k) mean[k] *= scale;
}

LiveSpectrum::LiveSpectrum(std::size_t points)
    : n_(points),
      fft_(points),
      window_(points),
      mean_(points),
      latest_(points),
      centred_(points),
      dbfs_(points, kSilentBinDbfs) {
  FillWindow(window_.data(), nullptr, n_);
  double sum = 0;
  for (double w : window_) sum += w;
  // A centred tone of amplitude 0.5 under a window summing to 4 gives a bin of 2, power 4, and 4 /
  // 16 = 0.25 = 0.5 squared.
  norm_ = 1.0 / (sum * sum);
  SetAveraging(1);
}

void HoldSpectrum(const double* latest, std::size_t n, TraceHold hold, double* held) {
  switch (hold) {
    case TraceHold::kNone:
      std::copy(latest, latest + n, held);
      break;
    case TraceHold::kPeak:
      for (std::size_t i = 0; i < n; ++i) held[i] = std::max(held[i], latest[i]);
      break;
    case TraceHold::kMin:
      for (std::size_t i = 0; i < n; ++i) held[i] = std::min(held[i], latest[i]);
      break;
  }
}

void LiveSpectrum::SetAveraging(int spectra) {
  // At least one slot, since Add takes next_ modulo the ring's size.
  history_.assign(static_cast<std::size_t>(std::max(1, spectra)), std::vector<double>(n_));
  Clear();
}

void LiveSpectrum::SetHold(TraceHold hold) {
  hold_ = hold;
  holding_ = false;
}

void LiveSpectrum::Clear() {
  // The old spectra stay in their slots; held_ = 0 keeps them out of the mean.
  next_ = 0;
  held_ = 0;
  holding_ = false;
  std::fill(centred_.begin(), centred_.end(), 0.0);
  std::fill(dbfs_.begin(), dbfs_.end(), kSilentBinDbfs);
  dbfsStale_ = false;
}

const std::vector<float>& LiveSpectrum::Dbfs() const {
  if (dbfsStale_) {
    for (std::size_t i = 0; i < n_; ++i) dbfs_[i] = BinDbfs(centred_[i]);
    dbfsStale_ = false;
  }
  return dbfs_;
}

void LiveSpectrum::PowerOf(const std::complex<float>* iq, double* power) {
  std::complex<double>* in = fft_.In();
  for (std::size_t i = 0; i < n_; ++i) {
    in[i] = {window_[i] * iq[i].real(), window_[i] * iq[i].imag()};
  }
  fft_.Execute();
  const std::complex<double>* out = fft_.Out();
  for (std::size_t k = 0; k < n_; ++k) {
    power[k] = (out[k].real() * out[k].real() + out[k].imag() * out[k].imag()) * norm_;
  }
}

void LiveSpectrum::Add(const std::complex<float>* iq) {
  PowerOf(iq, history_[next_].data());
  next_ = (next_ + 1) % history_.size();
  held_ = std::min(held_ + 1, history_.size());
  // The slots are filled from the first on, so the first held_ are the ones in use.
  MeanOfSpectra(history_.data(), held_, n_, mean_.data());
  Centred(mean_.data(), n_, latest_.data());
  // The first spectrum of a hold is copied: merged into Clear's zeros, a minimum would stay at
  // zero.
  HoldSpectrum(latest_.data(), n_, holding_ ? hold_ : TraceHold::kNone, centred_.data());
  holding_ = hold_ != TraceHold::kNone;
  dbfsStale_ = true;
}

}  // namespace iqtone::measure
