// The spectrum a live display draws: the newest frames of a stream through the seven-term
// window, as a complex spectrum from -rate/2 to +rate/2 in dBFS per bin, averaged over the last
// few spectra. The steps are plain functions over arrays, so each can be checked alone.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "measure/fftplan.h"

namespace iqtone::measure {

// What a bin of exact silence reads.
inline constexpr float kSilentBinDbfs = -300.0f;

// A bin's power (full scale 1) in dBFS.
inline float BinDbfs(double power) {
  return power > 0 ? static_cast<float>(10.0 * std::log10(power)) : kSilentBinDbfs;
}

// centred[i] = power[(i + n / 2) % n]: FFT order (0 Hz first) turned so that -rate/2 comes first
// and 0 Hz sits at n / 2.
void Centred(const double* power, std::size_t n, double* centred);

// mean[k] = the mean over count spectra of spectra[j][k], summed afresh each time: a running sum
// that older spectra are subtracted from would keep their rounding, and next to a tone near
// 0 dBFS that rounding is a floor near -160 dBFS.
void MeanOfSpectra(const std::vector<double>* spectra, std::size_t count, std::size_t n,
                   double* mean);

// What the display keeps of the spectra that came before: nothing (the mean of the last few), or
// in every bin the highest or the lowest mean seen since the hold began.
enum class TraceHold { kNone, kPeak, kMin };

// held[k] = latest[k] (kNone), or the larger (kPeak) or the smaller (kMin) of held[k] and
// latest[k].
void HoldSpectrum(const double* latest, std::size_t n, TraceHold hold, double* held);

class LiveSpectrum {
 public:
  explicit LiveSpectrum(std::size_t points);

  std::size_t Size() const { return n_; }
  // The number of spectra averaged (1: none); starts the average afresh.
  void SetAveraging(int spectra);
  int Averaging() const { return static_cast<int>(history_.size()); }
  // Forgets every spectrum held (the stream changed its layout).
  void Clear();
  // Starts the hold afresh.
  void SetHold(TraceHold hold);
  TraceHold Hold() const { return hold_; }

  // power[k], in FFT order, of Size() complex samples (full scale 1) through the window,
  // scaled so that a tone of complex amplitude c centred on a bin reads |c|^2 there.
  void PowerOf(const std::complex<float>* iq, double* power);
  // Adds the spectrum of Size() complex samples; beyond Averaging() the oldest one goes.
  void Add(const std::complex<float>* iq);
  std::size_t Held() const { return held_; }
  // The mean of the spectra held (or its hold), from -rate/2 (first) to just below +rate/2: its
  // power per bin (full scale 1), and the same in dBFS. A display turns into dBFS only the few bins
  // it draws (the logarithm of every bin, twenty times a second, was the larger part of a
  // spectrum's cost), so the dBFS are worked out when first asked for.
  const std::vector<double>& Power() const { return centred_; }
  const std::vector<float>& Dbfs() const;

 private:
  std::size_t n_;
  FftPlan fft_;
  std::vector<double> window_;
  double norm_ = 1;  // 1 / (sum w)^2
  std::vector<std::vector<double>> history_;
  std::size_t next_ = 0;  // the slot the next spectrum goes to
  std::size_t held_ = 0;
  std::vector<double> mean_;
  std::vector<double> latest_;  // the mean, centred, before the hold
  std::vector<double> centred_;
  TraceHold hold_ = TraceHold::kNone;
  bool holding_ = false;  // centred_ holds a hold's values
  mutable std::vector<float> dbfs_;
  mutable bool dbfsStale_ = false;
};

}  // namespace iqtone::measure
