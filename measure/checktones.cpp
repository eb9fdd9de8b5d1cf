#include "measure/checktones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/demodulator.h"
#include "measure/window.h"

namespace iqtone::measure {

std::vector<double> CheckFrequencies(const LoopStimulus& s) {
  std::vector<double> f;
  // One check between each tone of the first section and the next point (one of the second
  // section's where they interleave): as many as one stream of tones holds, each as far from
  // the points as any place is.
  for (std::size_t k = 0; k + 1 < s.toneHz.size(); ++k) {
    if (k < s.toneSection.size() && s.toneSection[k] != 0) continue;
    const double mid = 0.5 * (s.toneHz[k] + s.toneHz[k + 1]);
    if (mid >= 200.0 && mid <= 0.45 * s.rate) f.push_back(mid);
  }
  return f;
}

std::vector<double> CheckImagesDbc(const std::complex<float>* iq, std::size_t n, double rate,
                                   const std::vector<double>& freqs, double sign, double clockPpm,
                                   std::vector<double>* toneDbfs) {
  const double perSample = 2 * std::numbers::pi / (rate * (1.0 + clockPpm * 1e-6));
  Demodulator demod;
  for (double f : freqs) {
    // Probes go in as pairs, tone at 2i and image at 2i + 1, which the reading loop relies on.
    demod.Add(sign * f * perSample, false);
    demod.Add(-sign * f * perSample, false);
  }
  demod.Run(iq, n);
  std::vector<double> out;
  const auto& p = demod.Probes();
  // A tone of amplitude a sums to a n w0 through the window (w0 its mean).
  const double unit = static_cast<double>(n) * kWindowTerms[0];
  if (toneDbfs != nullptr) toneDbfs->clear();
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const double tone = std::abs(p[2 * i].y);
    const double image = std::max(std::abs(p[2 * i + 1].y), 1e-300);
    out.push_back(20.0 * std::log10(image / tone));
    if (toneDbfs != nullptr) toneDbfs->push_back(20.0 * std::log10(std::max(tone, 1e-300) / unit));
  }
  return out;
}

bool DropsOut(const std::complex<float>* iq, std::size_t n, std::size_t blockFrames) {
  std::vector<double> power;
  // A tail shorter than blockFrames is ignored.
  for (std::size_t at = 0; blockFrames > 0 && at + blockFrames <= n; at += blockFrames) {
    double sum = 0;
    for (std::size_t i = at; i < at + blockFrames; ++i) sum += std::norm(iq[i]);
    power.push_back(sum);
  }
  if (power.size() < 2) return false;
  const double least = *std::min_element(power.begin(), power.end());
  const auto middle = power.begin() + static_cast<std::ptrdiff_t>(power.size() / 2);
  std::nth_element(power.begin(), middle, power.end());
  // The comparison is strict, so wholly silent input (0 < 0) is no dropout.
  return least < 0.01 * *middle;
}

}  // namespace iqtone::measure
