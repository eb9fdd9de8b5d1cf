#include "measure/loopstimulus.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <utility>

#include "dsp/precise.h"

namespace iqtone::measure {

namespace {

// The sections each segment sends its tones in: the second's grid halfway between the first's.
constexpr int kSections = 2;

// Seconds of each part of the stimulus.
constexpr double kLead = 0.05;
constexpr double kBurst = 0.1;
constexpr double kGap = 0.05;
constexpr double kSegment = 0.6;
constexpr double kFade = 0.01;
// Inside a segment: the loop's AC coupling settles for 0.15 s before the measured 0.4 s.
constexpr double kAnalysisOffset = 0.15;
constexpr double kAnalysis = 0.4;
constexpr double kBurstTaper = 0.002;
constexpr double kBurstAmplitude = 0.218;  // uniform noise about 15 dB below a full-scale sine

// Tones closer than this many bins of the measured stretch would be read together.
constexpr double kMinSpacingBins = 12.0;
// A product within this many bins of a tone counts as landing on it.
constexpr double kProductBins = 2.0;

std::size_t Frames(double seconds, std::int32_t rate) {
  return static_cast<std::size_t>(std::llround(seconds * rate));
}

std::vector<double> DesiredGrid(std::int32_t rate, double linear, double minSpacing) {
  const double top = 0.47 * rate;
  const double octaveThird = std::exp2(1.0 / 3.0);
  std::vector<double> grid;
  for (double f = 100.0; f <= top;) {
    grid.push_back(f);
    const double logStep = f * (octaveThird - 1);
    // 2.5 and 5 times finer where anti-alias filters bend (from 0.30 of the rate) and where
    // they turn fastest (from 0.40): the interpolation's error between points grows with the
    // fourth power of their spacing, and the points are few (one stream's tones).
    const double step = f < 0.30 * rate ? linear : f < 0.40 * rate ? linear / 2.5 : linear / 5;
    f += std::max(minSpacing, std::min(logStep, step));
  }
  return grid;
}

bool Near(double a, double b, double bins, double bin) { return std::fabs(a - b) < bins * bin; }

// The second-order and two-tone third-order products of c with a, and c's own harmonics.
std::vector<double> ProductsWith(double c, double a, double nyquist) {
  std::vector<double> p = {c + a,     std::fabs(c - a), std::fabs(2 * c - a), std::fabs(2 * a - c),
                           2 * c + a, 2 * a + c};
  std::erase_if(p, [nyquist](double f) { return f <= 0.0 || f >= nyquist; });
  return p;
}

// Moves each tone of the grid, by whole bins and at most a fifth of the way to its neighbours,
// to the first place where it neither sits on a product of those placed before nor makes one
// that sits on a tone.
std::vector<double> Placed(const std::vector<double>& desired, double bin, double nyquist) {
  std::vector<double> tones;
  std::vector<double> products;
  for (std::size_t k = 0; k < desired.size(); ++k) {
    const double prev = k > 0 ? desired[k - 1] : 0.0;
    const double next = k + 1 < desired.size() ? desired[k + 1] : nyquist;
    const int reach = static_cast<int>(0.2 * std::min(desired[k] - prev, next - desired[k]) / bin);
    double chosen = desired[k];
    for (int j = 0; j <= 2 * reach; ++j) {
      const double c = desired[k] + ((j % 2 == 0) ? j / 2 : -(j + 1) / 2) * bin;
      bool clear = std::none_of(products.begin(), products.end(),
                                [&](double p) { return Near(p, c, kProductBins, bin); });
      for (std::size_t i = 0; clear && i < tones.size(); ++i) {
        for (double p : ProductsWith(c, tones[i], nyquist)) {
          if (Near(p, c, kProductBins, bin) ||
              std::any_of(tones.begin(), tones.end(),
                          [&](double t) { return Near(p, t, kProductBins, bin); })) {
            clear = false;
            break;
          }
        }
      }
      for (double h : {2 * c, 3 * c})
        clear = clear && std::none_of(tones.begin(), tones.end(),
                                      [&](double t) { return Near(h, t, kProductBins, bin); });
      if (clear) {
        chosen = c;
        break;
      }
    }
    for (double t : tones) {
      for (double p : ProductsWith(chosen, t, nyquist)) products.push_back(p);
    }
    for (double h : {2 * chosen, 3 * chosen})
      if (h < nyquist) products.push_back(h);
    tones.push_back(chosen);
  }
  return tones;
}

// A constant factor on every tone's right channel.
class ConstantFactor : public dsp::RightChannelCorrection {
 public:
  explicit ConstantFactor(std::complex<double> k) : k_(k) {}
  std::complex<double> At(double) const override { return k_; }

 private:
  std::complex<double> k_;
};

dsp::PreciseSettings SectionSettings(const LoopStimulus& s, LoopSegment which, int section) {
  dsp::PreciseSettings p;
  p.rate = s.rate;
  p.format = dsp::SampleFormat::kS32;
  const double sign = which == LoopSegment::kNegative ? -1.0 : 1.0;
  std::size_t placed = 0;
  for (std::size_t k = 0; k < s.toneHz.size(); ++k) {
    if (s.toneSection[k] != section) continue;
    const dsp::PreciseTone t{true, sign * s.toneHz[k], s.toneDbfs, sign * s.phaseDeg[k]};
    if (placed == 0) {
      p.tone1 = t;
    } else if (placed == 1) {
      p.tone2 = t;
    } else {
      p.moreTones.push_back(t);
    }
    ++placed;
  }
  if (placed < 2) p.tone2.on = false;
  // The right channel a quarter turn back: a sine, like the left.
  if (which == LoopSegment::kSineRight)
    p.correction = std::make_shared<ConstantFactor>(std::complex<double>(0.0, -1.0));
  return p;
}

double Peak(const std::vector<double>& x) {
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Halfway between the points of a grid: where its interpolation is weakest.
std::vector<double> Midpoints(const std::vector<double>& grid) {
  std::vector<double> mid;
  for (std::size_t k = 0; k + 1 < grid.size(); ++k) mid.push_back(0.5 * (grid[k] + grid[k + 1]));
  return mid;
}

// Schroeder's phases over each section's own tones keep each sum's peak near that of noise of
// the same power.
void SetPhases(LoopStimulus& s) {
  s.phaseDeg.assign(s.toneHz.size(), 0.0);
  for (int j = 0; j < s.sections; ++j) {
    const double n = static_cast<double>(std::count(s.toneSection.begin(), s.toneSection.end(), j));
    double kk = 0;
    for (std::size_t k = 0; k < s.toneHz.size(); ++k) {
      if (s.toneSection[k] != j) continue;
      s.phaseDeg[k] = std::remainder(-180.0 * kk * (kk - 1) / n, 360.0);
      kk += 1;
    }
  }
}

std::vector<double> RenderSection(const LoopStimulus& s, LoopSegment which, int section) {
  dsp::PreciseSynth synth(SectionSettings(s, which, section));
  std::vector<std::uint8_t> bytes(s.sectionFrames * 8);
  synth.Fill(bytes.data(), s.sectionFrames);
  std::vector<double> out(2 * s.sectionFrames);
  const std::size_t fade = Frames(kFade, s.rate);
  for (std::size_t i = 0; i < 2 * s.sectionFrames; ++i) {
    std::int32_t v;
    std::memcpy(&v, &bytes[4 * i], 4);
    const std::size_t frame = i / 2;
    const std::size_t edge = std::min(frame, s.sectionFrames - 1 - frame);
    const double g =
        edge >= fade
            ? 1.0
            : 0.5 - 0.5 * std::cos(std::numbers::pi * (edge + 0.5) / static_cast<double>(fade));
    out[i] = g * v / 2147483647.0;
  }
  return out;
}

}  // namespace

LoopStimulus PlanLoopStimulus(std::int32_t rate, double peakDbfs) {
  LoopStimulus s;
  s.rate = dsp::IsPreciseRate(rate) ? rate : 48000;
  s.peakDbfs = std::clamp(peakDbfs, -60.0, 0.0);
  s.burstFrames = Frames(kBurst, s.rate);
  s.sections = kSections;
  s.sectionFrames = Frames(kSegment, s.rate);
  s.segmentFrames = static_cast<std::size_t>(s.sections) * s.sectionFrames;
  s.analysisOffset = Frames(kAnalysisOffset, s.rate);
  s.analysisFrames = Frames(kAnalysis, s.rate);
  std::size_t t = Frames(kLead, s.rate);
  for (int k = 0; k < 3; ++k) {
    s.burstStart[k] = t;
    t += s.burstFrames + Frames(kGap, s.rate);
    s.segmentStart[k] = t;
    t += s.segmentFrames + Frames(kGap, s.rate);
  }
  s.burstStart[3] = t;
  s.totalFrames = t + s.burstFrames + Frames(kLead, s.rate);

  const double bin = static_cast<double>(s.rate) / static_cast<double>(s.analysisFrames);
  double linear = s.rate / 80.0;
  std::vector<double> grid = DesiredGrid(s.rate, linear, kMinSpacingBins * bin);
  while (grid.size() > static_cast<std::size_t>(dsp::kMaxTones)) {
    linear *= 1.05;
    grid = DesiredGrid(s.rate, linear, kMinSpacingBins * bin);
  }
  // Each section's tones are placed among themselves: only they are sent together.
  const std::vector<double> first = Placed(grid, bin, s.rate / 2.0);
  const std::vector<double> second =
      s.sections > 1 ? Placed(Midpoints(grid), bin, s.rate / 2.0) : std::vector<double>{};
  std::vector<std::pair<double, int>> all;
  for (double f : first) all.emplace_back(f, 0);
  for (double f : second) all.emplace_back(f, 1);
  std::sort(all.begin(), all.end());
  for (const auto& [f, section] : all) {
    s.toneHz.push_back(f);
    s.toneSection.push_back(section);
  }
  SetPhases(s);
  // Every tone at one level, the loudest section peaking where asked.
  const double trial = -40.0;
  s.toneDbfs = trial;
  double peak = 0;
  for (int j = 0; j < s.sections; ++j)
    peak = std::max(peak, Peak(RenderSection(s, LoopSegment::kPositive, j)));
  s.toneDbfs = trial + s.peakDbfs - 20.0 * std::log10(peak);
  return s;
}

std::vector<double> RenderLoopSegment(const LoopStimulus& s, LoopSegment which) {
  std::vector<double> out;
  out.reserve(2 * s.segmentFrames);
  for (int j = 0; j < s.sections; ++j) {
    const std::vector<double> section = RenderSection(s, which, j);
    out.insert(out.end(), section.begin(), section.end());
  }
  return out;
}

std::vector<double> LoopBurst(const LoopStimulus& s, int b, int ch) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(2 * b + ch + 1) + 12345 +
                    0xBF58476D1CE4E5B9ull * s.gridMark;
  const std::size_t taper = Frames(kBurstTaper, s.rate);
  std::vector<double> out(s.burstFrames);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // xorshift64*: a long, well-mixed sequence that needs no state but this word.
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t r = x * 0x2545F4914F6CDD1Dull;
    const double u = static_cast<double>(r >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    const std::size_t edge = std::min(i, out.size() - 1 - i);
    const double g =
        edge >= taper
            ? 1.0
            : 0.5 - 0.5 * std::cos(std::numbers::pi * (edge + 0.5) / static_cast<double>(taper));
    out[i] = kBurstAmplitude * g * u;
  }
  return out;
}

void DitherToBits(std::vector<double>& samples, int bits, std::uint64_t seed) {
  const double top = std::ldexp(1.0, bits - 1) - 1.0;
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull + 1);
  const auto uniform = [&x] {  // xorshift64*, -0.5 .. 0.5
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0 - 0.5;
  };
  for (double& v : samples) {
    const double d = uniform() + uniform();
    v = std::clamp(std::nearbyint(v * top + d), -top, top) / top;
  }
}

std::vector<double> RenderLoopStimulus(const LoopStimulus& s) {
  std::vector<double> out(2 * s.totalFrames, 0.0);
  for (int b = 0; b < 4; ++b) {
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<double> burst = LoopBurst(s, b, ch);
      for (std::size_t i = 0; i < burst.size(); ++i) out[2 * (s.burstStart[b] + i) + ch] = burst[i];
    }
  }
  for (int k = 0; k < 3; ++k) {
    const std::vector<double> seg = RenderLoopSegment(s, LoopStimulus::kSegments[k]);
    std::copy(seg.begin(), seg.end(), out.begin() + 2 * s.segmentStart[k]);
  }
  return out;
}

}  // namespace iqtone::measure
