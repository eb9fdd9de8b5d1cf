/*
 * Finds a multitone's common level by rendering it rather than by formula. LowCrestMultitone sets
 * the phases, plays the tones once at a trial level through a temporary PreciseSynth and shifts
 * that level by the measured difference. CrestFactorDb and PeakDbfs run the same quarter-second
 * measurement on a copy of the caller's settings.
 */
#include "dsp/multitone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace iqtone::dsp {

namespace {

struct Stretch {
  double peak = 0;
  double rms[2] = {};
};

Stretch Measure(PreciseSettings s) {
  // Float output avoids integer rounding but is still held to -1..1, so an overdriven stream reads
  // a peak of 1.
  s.format = SampleFormat::kF32;
  s.dither = false;
  const std::size_t frames = static_cast<std::size_t>(s.rate / 4);
  PreciseSynth synth(s);
  std::vector<float> out(2 * frames);
  synth.Fill(reinterpret_cast<std::uint8_t*>(out.data()), frames);
  Stretch m;
  double sum[2] = {};
  for (std::size_t i = 0; i < out.size(); ++i) {
    m.peak = std::max(m.peak, std::fabs(static_cast<double>(out[i])));
    sum[i % 2] += static_cast<double>(out[i]) * out[i];
  }
  for (int c = 0; c < 2; ++c) m.rms[c] = std::sqrt(sum[c] / static_cast<double>(frames));
  return m;
}

PreciseSettings WithTones(std::int32_t rate, const std::vector<PreciseTone>& tones) {
  PreciseSettings s;
  s.rate = rate;
  s.tone2.on = false;
  if (!tones.empty()) s.tone1 = tones[0];
  if (tones.size() > 1) s.tone2 = tones[1];
  if (tones.size() > 2) s.moreTones.assign(tones.begin() + 2, tones.end());
  return s;
}

}  // namespace

std::vector<PreciseTone> LowCrestMultitone(int count, double firstHz, double spacingHz,
                                           double peakDbfs, std::int32_t rate) {
  count = std::clamp(count, 1, kMaxTones);
  std::vector<PreciseTone> tones;
  // At -40 dBFS each tone has amplitude 0.01, so even 64 in step reach 0.64 and the trial cannot
  // clip.
  const double trial = -40.0;
  for (int k = 0; k < count; ++k) {
    const double phase = 180.0 * k * k / count;  // Newman: pi k^2 / N
    tones.push_back({true, firstHz + k * spacingHz, trial, std::remainder(phase, 360.0)});
  }
  const double peak = Measure(WithTones(rate, tones)).peak;
  // A trial peak of 0.05 is about -26 dBFS; for a peakDbfs of -1 each tone gets -40 - 1 + 26 =
  // -15.
  const double level = trial + peakDbfs - 20.0 * std::log10(peak);
  for (PreciseTone& t : tones) t.levelDbfs = std::min(0.0, level);
  return tones;
}

double CrestFactorDb(const PreciseSettings& s) {
  const Stretch m = Measure(s);
  const double rms = std::max(m.rms[0], m.rms[1]);
  return rms > 0 ? 20.0 * std::log10(m.peak / rms) : 0.0;
}

double PeakDbfs(const PreciseSettings& s) {
  const double peak = Measure(s).peak;
  return peak > 0 ? 20.0 * std::log10(peak) : kMinLevelDbfs;
}

}  // namespace iqtone::dsp
