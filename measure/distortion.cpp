/*
 * Works out where a tone's harmonics fall after aliasing, how much power is left outside the known
 * components, how far the envelope peaks above its mean, and which empty grid slots suit a
 * multitone. Harmonics, residual bins and slots are matched against known frequencies through
 * Near, which works across the seam at pi.
 */
#include "measure/distortion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/demodulator.h"

namespace iqtone::measure {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;

// The difference is wrapped before it is compared, so 3.14 and -3.14 are about 0.003 apart, not
// 6.28.
bool Near(double a, double b, double width) { return std::fabs(WrapOmega(a - b)) < width; }

bool NearAny(double omega, const std::vector<double>& list, double width) {
  return std::any_of(list.begin(), list.end(), [&](double o) { return Near(omega, o, width); });
}

}  // namespace

std::vector<Harmonic> HarmonicOmegas(double omega, double width) {
  // With omega = pi/2, orders 2 and -2 both land on -pi and only the first is kept; 3, 4 and 5
  // fall on -omega, 0 and omega and are dropped.
  std::vector<double> taken = {omega, -omega, 0.0};
  std::vector<Harmonic> harmonics;
  for (int k = 2; k <= kMaxHarmonic; ++k) {
    for (const int sign : {1, -1}) {
      const double h = WrapOmega(sign * k * omega);
      if (NearAny(h, taken, width)) continue;
      taken.push_back(h);
      harmonics.push_back({h, sign * k});
    }
  }
  return harmonics;
}

double ResidualPower(const std::vector<double>& power, double binNoiseGain, double noiseBin,
                     const std::vector<double>& components, double width) {
  const std::size_t nf = power.size();
  std::vector<double> excluded(components);
  excluded.push_back(0.0);
  double sum = 0;
  for (std::size_t k = 0; k < nf; ++k) {
    // The upper half holds the negative frequencies: with nf = 8, k = 4..7 become -4..-1.
    const double bin = k < nf / 2 ? static_cast<double>(k) : static_cast<double>(k) - nf;
    const double omega = kTwoPi * bin / static_cast<double>(nf);
    sum += NearAny(omega, excluded, width) ? noiseBin : power[k];
  }
  // Every bin together reads the mean power times the noise gain of all of them (Parseval).
  return sum / (binNoiseGain * static_cast<double>(nf));
}

double EnvelopeCrestFactorDb(const std::complex<float>* iq, std::size_t n) {
  EnvelopeCrest crest;
  crest.Add(iq, n);
  return crest.Db();
}

void EnvelopeCrest::Add(const std::complex<float>* iq, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::norm(std::complex<double>(iq[i]));
    peak_ = std::max(peak_, p);
    sum_ += p;
  }
  n_ += n;
}

double EnvelopeCrest::Db() const {
  // No frames or pure silence would give 0/0. Otherwise powers 4, 0, 0, 0 have peak 4 over mean 1,
  // about 6 dB.
  if (n_ == 0 || sum_ <= 0) return 0;
  return 10.0 * std::log10(peak_ / (sum_ / static_cast<double>(n_)));
}

std::optional<MultitoneGrid> FindMultitoneGrid(std::vector<double> tones, double tolerance) {
  if (tones.size() < 3) return std::nullopt;
  std::sort(tones.begin(), tones.end());
  double spacing = kTwoPi;
  for (std::size_t i = 1; i < tones.size(); ++i)
    spacing = std::min(spacing, tones[i] - tones[i - 1]);
  // With a smaller step every frequency lies within tolerance of some multiple, so the fit test
  // below would reject nothing.
  if (spacing < 2 * tolerance) return std::nullopt;
  const double lowest = tones.front();
  // Captures spacing by reference, so calls made after the refinement below use the refined step.
  const auto position = [&](double omega) { return std::lround((omega - lowest) / spacing); };
  // The smallest step is one step read with two tones' errors; the span over its steps is finer.
  if (const long span = position(tones.back()); span > 0) {
    spacing = (tones.back() - lowest) / static_cast<double>(span);
  }
  for (const double t : tones) {
    if (std::fabs(t - lowest - static_cast<double>(position(t)) * spacing) > tolerance) {
      return std::nullopt;
    }
  }
  std::vector<double> images;
  for (const double t : tones) images.push_back(-t);
  const auto usable = [&](double omega) {
    // Slots are not wrapped: one past half the rate is refused, not aliased back in.
    return omega > -kPi && omega < kPi && !NearAny(omega, tones, tolerance) &&
           !NearAny(omega, images, tolerance) && std::fabs(omega) >= tolerance;
  };
  MultitoneGrid grid;
  grid.spacing = spacing;
  const long last = position(tones.back());
  for (long k = 1; k < last; ++k) {
    const double omega = lowest + static_cast<double>(k) * spacing;
    if (usable(omega)) grid.slotOmegas.push_back(omega);
  }
  grid.inBand = !grid.slotOmegas.empty();
  // Tones 0.1, 0.2 and 0.3 leave no inner slot. Below them 0, -0.1 and -0.2 are refused as 0 Hz
  // and images, so 0.4, 0.5 and 0.6 remain.
  if (!grid.inBand) {
    for (long k = 1; k <= kEdgeSlots; ++k) {
      for (const double omega : {lowest - static_cast<double>(k) * spacing,
                                 lowest + static_cast<double>(last + k) * spacing}) {
        if (usable(omega)) grid.slotOmegas.push_back(omega);
      }
    }
  }
  if (grid.slotOmegas.empty()) return std::nullopt;
  return grid;
}

}  // namespace iqtone::measure
