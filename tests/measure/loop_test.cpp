// The loop calibration on loops built in loop_model.cpp: the stimulus found whatever precedes it
// and whatever the clock, the correction that nulls the image between the grid points, and the
// loops that must be refused with one line each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "dsp/precise.h"
#include "loop_model.h"
#include "measure/checktones.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace {

using iqtone::measure::CheckFrequencies;
using iqtone::measure::CorrectionFrom;
using iqtone::measure::LoopMeasurement;
using iqtone::measure::LoopStimulus;
using iqtone::measure::MeasureLoop;
using iqtone::measure::PlanLoopStimulus;
using iqtone::measure::PredictedAfterDbc;
using iqtone::measure::ProfileFrom;
using iqtone::measure::RenderLoopStimulus;
using looptest::CardLike;
using looptest::LoopModel;
using looptest::RunLoop;

constexpr double kPi = std::numbers::pi;

// Tones at sign * each check frequency, -30 dBFS each, through the precise synthesizer with the
// correction (or none), as full-scale doubles.
std::vector<double> CheckSignal(std::int32_t rate, const std::vector<double>& freqs, double sign,
                                std::shared_ptr<const iqtone::dsp::RightChannelCorrection> k,
                                std::size_t frames) {
  iqtone::dsp::PreciseSettings s;
  s.rate = rate;
  s.format = iqtone::dsp::SampleFormat::kF32;
  std::vector<iqtone::dsp::PreciseTone> tones;
  for (std::size_t i = 0; i < freqs.size(); ++i)
    tones.push_back({true, sign * freqs[i], -36.0, 37.0 * static_cast<double>(i * i)});
  s.tone1 = tones[0];
  s.tone2 = tones[1];
  s.moreTones.assign(tones.begin() + 2, tones.end());
  s.correction = std::move(k);
  iqtone::dsp::PreciseSynth synth(s);
  std::vector<float> f(2 * frames);
  synth.Fill(reinterpret_cast<std::uint8_t*>(f.data()), frames);
  return std::vector<double>(f.begin(), f.end());
}

// The image against the tone, in dBc, for each tone of a check signal that came back: the
// complex signal right + i left demodulated at +f and -f (Blackman-Harris, 0.4 s after skip).
std::vector<double> ImagesDbc(const std::vector<double>& y, std::size_t skip, double rate,
                              const std::vector<double>& freqs, double sign) {
  const std::size_t n = static_cast<std::size_t>(0.4 * rate);
  std::vector<double> win(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = 2 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    win[i] =
        0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
  }
  std::vector<double> out;
  for (double f0 : freqs) {
    std::complex<double> at[2];
    for (int side = 0; side < 2; ++side) {
      const double w = 2 * kPi * (side == 0 ? sign * f0 : -sign * f0) / rate;
      // The rotation by recurrence, set exactly again every 512 samples.
      const std::complex<double> step = std::polar(1.0, -w);
      std::complex<double> acc = 0, rot = 1;
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 512 == 0) rot = std::polar(1.0, -std::fmod(w * static_cast<double>(i), 2 * kPi));
        acc += win[i] * std::complex<double>(y[2 * (skip + i) + 1], y[2 * (skip + i)]) * rot;
        rot *= step;
      }
      at[side] = acc;
    }
    out.push_back(20.0 * std::log10(std::abs(at[1]) / std::abs(at[0])));
  }
  return out;
}

struct Figures {
  double worstBefore = -1e9, bestBefore = 1e9, worstAfter = -1e9;
  double worstAfterHz = 0;
};

// Calibrates on the loop, then plays check tones on both sides through it with and without the
// correction.
Figures CalibrateAndCheck(std::int32_t rate, const LoopModel& loop,
                          LoopMeasurement* out = nullptr) {
  const LoopStimulus s = PlanLoopStimulus(rate);
  const std::vector<double> rec = RunLoop(loop, RenderLoopStimulus(s));
  const LoopMeasurement m = MeasureLoop(s, rec.data(), rec.size() / 2);
  if (out != nullptr) *out = m;
  EXPECT_TRUE(m.ok) << m.error;
  Figures fig;
  if (!m.ok) return fig;
  const auto k = CorrectionFrom(ProfileFrom(m, rate, "out", "in", "now"));
  const std::vector<double> freqs = CheckFrequencies(s);
  LoopModel quiet = loop;
  quiet.leadSeconds = 0;
  const std::size_t frames = static_cast<std::size_t>(0.8 * rate);
  const std::size_t skip = static_cast<std::size_t>(0.3 * rate);
  for (double sign : {1.0, -1.0}) {
    const auto before = ImagesDbc(RunLoop(quiet, CheckSignal(rate, freqs, sign, nullptr, frames)),
                                  skip, rate, freqs, sign);
    const auto after = ImagesDbc(RunLoop(quiet, CheckSignal(rate, freqs, sign, k, frames)), skip,
                                 rate, freqs, sign);
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      fig.worstBefore = std::max(fig.worstBefore, before[i]);
      fig.bestBefore = std::min(fig.bestBefore, before[i]);
      if (after[i] > fig.worstAfter) {
        fig.worstAfter = after[i];
        fig.worstAfterHz = sign * freqs[i];
      }
    }
  }
  return fig;
}

TEST(LoopStimulus, GridCoversTheBandWithoutSharedMagnitudes) {
  for (std::int32_t rate : {44100, 48000, 96000, 192000}) {
    const LoopStimulus s = PlanLoopStimulus(rate, -6.0);
    SCOPED_TRACE(rate);
    EXPECT_LE(s.toneHz.front(), 110.0);
    EXPECT_GE(s.toneHz.back(), 0.46 * rate);
    ASSERT_EQ(s.toneSection.size(), s.toneHz.size());
    ASSERT_EQ(s.segmentFrames, s.sections * s.sectionFrames);
    for (std::size_t k = 1; k < s.toneHz.size(); ++k) EXPECT_GT(s.toneHz[k], s.toneHz[k - 1]);
    // Each section is one stream's tones, read apart from each other; the sections interleave.
    const double bin = static_cast<double>(rate) / s.analysisFrames;
    ASSERT_GE(s.sections, 2);
    std::vector<std::vector<double>> sent(s.sections);
    for (std::size_t k = 0; k < s.toneHz.size(); ++k)
      sent.at(s.toneSection[k]).push_back(s.toneHz[k]);
    for (const std::vector<double>& tones : sent) {
      ASSERT_GE(tones.size(), 40u);
      ASSERT_LE(tones.size(), static_cast<std::size_t>(iqtone::dsp::kMaxTones));
      for (std::size_t k = 1; k < tones.size(); ++k)
        EXPECT_GE(tones[k] - tones[k - 1], 10 * bin) << "at " << tones[k];
    }
    for (double f : sent[1]) {
      const auto above = std::upper_bound(sent[0].begin(), sent[0].end(), f);
      ASSERT_NE(above, sent[0].begin()) << f;
      ASSERT_NE(above, sent[0].end()) << f;
      const double a = *std::prev(above), b = *above;
      // Well inside the gap (tones are nudged off products by at most a fifth of their spacing).
      EXPECT_GT(std::min(f - a, b - f), 0.15 * (b - a)) << "between " << a << " and " << b;
    }
    // The segments peak where asked.
    double peak = 0;
    for (double v : RenderLoopStimulus(s)) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(20 * std::log10(peak), -6.0, 0.5);
  }
}

// The figure: from -35..0 dBc before, to about -100 dBc after one calibration (each case's own
// bound), at every check frequency from 200 Hz to 0.45 of the rate on both sides; with the
// recording's clock off too, and after 1.3 s of other sound.
TEST(LoopCalibration, NullsTheImageAcrossTheBand) {
  struct Case {
    std::int32_t rate;
    double clockPpm;
    int rightLate;
    double worstAfterDbc;  // the worst check tone's image after, at most
  };
  // Whole frames between the channels (some USB cards) are skew like any other, however many.
  for (const Case c :
       {Case{48000, 0.0, 0, -116.0}, Case{48000, 100.0, 0, -115.5}, Case{96000, -100.0, 0, -111.5},
        Case{48000, 0.0, 1, -116.0}, Case{44100, 200.0, 64, -105.5}}) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " clock " + std::to_string(c.clockPpm) +
                 " right late " + std::to_string(c.rightLate));
    LoopModel loop = CardLike(c.rate);
    loop.clockPpm = c.clockPpm;
    loop.rightLateFrames = c.rightLate;
    LoopMeasurement m;
    const Figures fig = CalibrateAndCheck(c.rate, loop, &m);
    std::printf(
        "rate %d clock %+.0f ppm, right %d frames late: image before %.1f..%.1f dBc, after <= "
        "%.1f dBc (at %.0f Hz); measured clock %+.2f ppm, latency %.4f s, min SNR %.1f dB, "
        "skew %+.2f us\n",
        c.rate, c.clockPpm, c.rightLate, fig.bestBefore, fig.worstBefore, fig.worstAfter,
        fig.worstAfterHz, m.clockPpm, m.latencySeconds, m.minSnrDb, m.skewUs);
    // Half a frame late in the card, and the whole frames on top.
    EXPECT_NEAR(m.skewUs, -(0.5 + c.rightLate) * 1e6 / c.rate, 2.0);
    EXPECT_EQ(std::abs(m.rightLagFrames - c.rightLate) <= 1, true) << m.rightLagFrames;
    EXPECT_GE(fig.worstBefore, -35.0);
    EXPECT_LE(fig.worstAfter, c.worstAfterDbc);
    // What the profile expects to leave is what the check finds, or better than it by little.
    const auto predicted = PredictedAfterDbc(ProfileFrom(m, c.rate, "out", "in", "now"));
    double worstPredicted = -400;
    for (std::size_t i = 0; i < m.points.size(); ++i) {
      const double f = std::fabs(m.points[i].freqHz);
      if (f >= 200.0 && f <= 0.45 * c.rate) worstPredicted = std::max(worstPredicted, predicted[i]);
    }
    EXPECT_LE(fig.worstAfter, worstPredicted + 3.0);
    EXPECT_GE(fig.worstAfter, worstPredicted - 10.0);
    EXPECT_NEAR(m.clockPpm, c.clockPpm, 1.0);
    EXPECT_NEAR(m.latencySeconds, 1.3, 0.01);
  }
}

// A cheap USB card (loop_model.h): 16 bits, noise at -100 dBFS, two whole frames and a fraction
// between the channels, elliptic anti-alias filters with ripple and different corners, AC
// coupling at 3 and 30 Hz, 2.5 dB and 3 degrees, the clock 200 ppm off. The aim is -90 dBc at
// every check frequency from 200 Hz to 0.45 of the rate; this calibration reaches it only in part
// (the filters' edge turns faster than the grid's spacing, and the check's own noise is near
// -95 dBc, its single readings scattering to -86), so what is held here is that the correction
// helps at every check tone, brings every one up to 0.42 of the rate near the check's floor, and
// that where it falls far short (near the filters' edge) the profile's own expectation does not
// claim the target.
TEST(LoopCalibration, ACheapCardIsCorrectedAndTheProfileSaysHowFar) {
  const std::int32_t rate = 48000;
  // The filters as built: ripple in the passband, deep beyond it.
  const double edge = 0.45 * rate;
  for (double f = 1000; f <= edge; f += 500)
    EXPECT_NEAR(std::abs(looptest::EllipticResponse(edge, 0.1, rate, f)), 1.0, 0.012);
  EXPECT_LT(std::abs(looptest::EllipticResponse(edge, 0.1, rate, 0.49 * rate)), 0.01);

  const LoopStimulus s = PlanLoopStimulus(rate);
  const LoopModel loop = looptest::CheapCard(rate);
  const std::vector<double> rec = RunLoop(loop, RenderLoopStimulus(s));
  const LoopMeasurement m = MeasureLoop(s, rec.data(), rec.size() / 2);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_NEAR(m.clockPpm, 200.0, 2.0);
  EXPECT_NEAR(m.skewUs, -2.3e6 / rate, 2.0);
  const auto profile = ProfileFrom(m, rate, "out", "in", "now");
  const auto k = CorrectionFrom(profile);
  const std::vector<double> predicted = PredictedAfterDbc(profile);
  const auto expectedNear = [&](double f) {  // the worse of the two points around f
    double worst = -400;
    for (std::size_t i = 0; i + 1 < m.points.size(); ++i)
      if (m.points[i].freqHz < f && m.points[i + 1].freqHz > f)
        worst = std::max(predicted[i], predicted[i + 1]);
    return worst;
  };
  const std::vector<double> freqs = CheckFrequencies(s);
  LoopModel quiet = loop;
  quiet.leadSeconds = 0;
  const std::size_t frames = static_cast<std::size_t>(0.8 * rate);
  const std::size_t skip = static_cast<std::size_t>(0.3 * rate);
  double worstBefore = -400, worstAfter = -400;
  int reached = 0;
  for (double sign : {1.0, -1.0}) {
    const auto before = ImagesDbc(RunLoop(quiet, CheckSignal(rate, freqs, sign, nullptr, frames)),
                                  skip, rate, freqs, sign);
    const auto after = ImagesDbc(RunLoop(quiet, CheckSignal(rate, freqs, sign, k, frames)), skip,
                                 rate, freqs, sign);
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      SCOPED_TRACE(sign * freqs[i]);
      EXPECT_LT(after[i], before[i]);
      // Below the elliptic filters' last ripples the image is down near the check's own floor.
      if (freqs[i] <= 0.42 * rate) {
        EXPECT_LE(after[i], -84.0);
      }
      // Where the correction falls far short, the profile does not claim the target.
      if (after[i] > -80.0) {
        EXPECT_GT(expectedNear(sign * freqs[i]), -90.0) << after[i];
      }
      worstBefore = std::max(worstBefore, before[i]);
      worstAfter = std::max(worstAfter, after[i]);
      reached += after[i] <= -90.0;
    }
  }
  std::printf(
      "cheap card at %d: image before <= %.1f dBc, after <= %.1f dBc; %d of %zu check tones at "
      "or below -90 dBc\n",
      rate, worstBefore, worstAfter, reached, 2 * freqs.size());
  // Most of them reach the target; those that do not lie in the filters' last ripples.
  EXPECT_GE(reached, 86);
}

// On a loop of gain, quadrature error and skew alone the fitted constant part is exactly those,
// in the analyzer's convention (phase positive: right further ahead; skew positive: right
// earlier), and every point's correction is the one worked out from the loop's formula.
TEST(LoopCalibration, FitsTheConstantPartOfASimpleLoop) {
  LoopModel loop;
  loop.gainDb = 0.7;
  loop.quadratureDeg = 2.0;
  loop.skewFrames = 0.5;
  loop.noiseDbfs = -140;
  loop.leadSeconds = 0.4;
  const LoopStimulus s = PlanLoopStimulus(48000);
  const std::vector<double> rec = RunLoop(loop, RenderLoopStimulus(s));
  const LoopMeasurement m = MeasureLoop(s, rec.data(), rec.size() / 2);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_NEAR(m.gainDb, 0.7, 0.01);
  EXPECT_NEAR(m.phaseDeg, 2.0, 0.05);
  EXPECT_NEAR(m.skewUs, -0.5e6 / 48000, 0.05);
  // Worked out from the loop: right' = g D (cos(phi) right - sin(phi) left), D the skew filter,
  // needs k(f) = (1 / (g D(f)) - i sin(phi)) / cos(phi) on either side.
  const double g = std::pow(10.0, 0.7 / 20.0), phi = 2.0 * kPi / 180.0;
  for (const auto& p : m.points) {
    SCOPED_TRACE(p.freqHz);
    const std::complex<double> want = (1.0 / (g * looptest::SkewResponse(loop, p.freqHz)) -
                                       std::complex<double>(0, std::sin(phi))) /
                                      std::cos(phi);
    EXPECT_LT(std::abs(p.correction - want), 1e-4);
  }
}

// Where the figure comes from: the loop's true correction, worked out from its filters'
// formulas, against the profile's at every grid point (what the measurement got right) and at
// every check frequency between them (what the interpolation adds). Whole frames between the
// channels and a clock off are in the truth too.
TEST(LoopCalibration, EveryPointIsWhereTheLoopsFiltersPutIt) {
  struct Case {
    std::int32_t rate;
    double clockPpm;
    int rightLate;
    double pointsDbc;   // what the points' own error may leave at most
    double betweenDbc;  // what the interpolation between them may leave at most
  };
  const auto imageOf = [](std::complex<double> k, std::complex<double> truth) {
    return 20.0 * std::log10(std::abs(k - truth) / std::abs(truth) / 2.0);
  };
  // With the clock off and whole frames between the channels the points near the top of the
  // band are off by more than their uncertainty says (about -110 dBc), near what the
  // interpolation leaves.
  for (const Case c :
       {Case{48000, 0.0, 0, -124.0, -116.5}, Case{44100, 200.0, 64, -108.5, -107.5}}) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " right late " + std::to_string(c.rightLate));
    LoopModel loop = CardLike(c.rate);
    loop.clockPpm = c.clockPpm;
    loop.rightLateFrames = c.rightLate;
    const LoopStimulus s = PlanLoopStimulus(c.rate);
    const std::vector<double> rec = RunLoop(loop, RenderLoopStimulus(s));
    const LoopMeasurement m = MeasureLoop(s, rec.data(), rec.size() / 2);
    ASSERT_TRUE(m.ok) << m.error;
    double worstPoint = -400, worstBetween = -400;
    for (const auto& p : m.points) {
      if (std::fabs(p.freqHz) < 200.0 || std::fabs(p.freqHz) > 0.45 * c.rate) continue;
      worstPoint =
          std::max(worstPoint, imageOf(p.correction, looptest::TrueCorrection(loop, p.freqHz)));
    }
    const auto k = CorrectionFrom(ProfileFrom(m, c.rate, "out", "in", "now"));
    for (double sign : {1.0, -1.0}) {
      for (double f : CheckFrequencies(s))
        worstBetween = std::max(worstBetween,
                                imageOf(k->At(sign * f), looptest::TrueCorrection(loop, sign * f)));
    }
    std::printf(
        "truth at %d, right %d frames late: the points' own error leaves <= %.1f dBc, the "
        "interpolation between them <= %.1f dBc\n",
        c.rate, c.rightLate, worstPoint, worstBetween);
    EXPECT_LE(worstPoint, c.pointsDbc);
    EXPECT_LE(worstBetween, c.betweenDbc);
  }
}

// A perfect loop: the stimulus as the program writes it in 16 or 24 bits (dithered) comes back
// as the recording. Its own noise and quantization are all a correction could take from it, and
// a correction taken from them would put them into the image: after it, the image of every check
// tone (played clean, so that only the correction shows) is no worse than before (1 dB) or stays
// at or below -110 dBc.
TEST(LoopCalibration, NeverMakesAPerfectLoopWorse) {
  struct Case {
    std::int32_t rate;
    int bits;
  };
  for (const Case c : {Case{48000, 16}, Case{96000, 16}, Case{48000, 24}, Case{96000, 24}}) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " bits " + std::to_string(c.bits));
    const LoopStimulus s = PlanLoopStimulus(c.rate);
    std::vector<double> stim = RenderLoopStimulus(s);
    iqtone::measure::DitherToBits(stim, c.bits);
    std::vector<double> rec(static_cast<std::size_t>(c.rate), 0.0);  // 0.5 s before it
    rec.insert(rec.end(), stim.begin(), stim.end());
    rec.resize(rec.size() + static_cast<std::size_t>(c.rate), 0.0);
    const LoopMeasurement m = MeasureLoop(s, rec.data(), rec.size() / 2);
    ASSERT_TRUE(m.ok) << m.error;
    const auto k = CorrectionFrom(ProfileFrom(m, c.rate, "out", "in", "now"));
    const std::vector<double> freqs = CheckFrequencies(s);
    const std::size_t frames = static_cast<std::size_t>(0.8 * c.rate);
    const std::size_t skip = static_cast<std::size_t>(0.3 * c.rate);
    double worstBefore = -1e9, worstAfter = -1e9;
    for (double sign : {1.0, -1.0}) {
      const auto before =
          ImagesDbc(CheckSignal(c.rate, freqs, sign, nullptr, frames), skip, c.rate, freqs, sign);
      const auto after =
          ImagesDbc(CheckSignal(c.rate, freqs, sign, k, frames), skip, c.rate, freqs, sign);
      for (std::size_t i = 0; i < freqs.size(); ++i) {
        EXPECT_LE(after[i], std::max(before[i] + 1.0, -110.0)) << "at " << sign * freqs[i];
        worstBefore = std::max(worstBefore, before[i]);
        worstAfter = std::max(worstAfter, after[i]);
      }
    }
    std::printf("perfect %d-bit loop at %d: image before <= %.1f dBc, after <= %.1f dBc\n", c.bits,
                c.rate, worstBefore, worstAfter);
  }
}

std::vector<double> Padded(const std::vector<double>& x, double rate, double before, double after) {
  std::vector<double> y(2 * static_cast<std::size_t>(before * rate), 0.0);
  y.insert(y.end(), x.begin(), x.end());
  y.resize(y.size() + 2 * static_cast<std::size_t>(after * rate), 0.0);
  return y;
}

// Each frame's channels (left, right) made into others.
template <typename F>
std::vector<double> Remixed(std::vector<double> x, F f) {
  for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
    const auto [l, r] = f(x[i], x[i + 1]);
    x[i] = l;
    x[i + 1] = r;
  }
  return x;
}

// A resampler to `to` and back in the loop, as a sound server running at `to` makes it: a
// windowed-sinc low-pass (Blackman, 1023 taps) at 0.475 of the lower rate.
std::vector<double> Resampled(const std::vector<double>& x, double rate, double to) {
  constexpr int kHalf = 511;
  const double fc = 0.475 * to / rate;  // cycles per frame
  std::vector<double> h(2 * kHalf + 1);
  for (int n = -kHalf; n <= kHalf; ++n) {
    const double sinc = n == 0 ? 2 * fc : std::sin(2 * kPi * fc * n) / (kPi * n);
    const double u = (n + kHalf + 0.5) / (2 * kHalf + 1);
    h[n + kHalf] = sinc * (0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u));
  }
  const std::size_t frames = x.size() / 2;
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      double acc = 0;
      for (int k = 0; k <= 2 * kHalf; ++k) {
        const long j = static_cast<long>(i) - k;
        if (j >= 0) acc += h[k] * x[2 * j + c];
      }
      y[2 * i + c] = acc;
    }
  }
  return y;
}

// A stimulus as builds before the sectioned grid wrote it: the segments one stream of tones
// each, 0.6 s long between bursts 0.1 s long with 0.05 s around them, the bursts' noise unmarked.
LoopStimulus OlderStimulus(std::int32_t rate, const std::vector<double>& tones) {
  LoopStimulus s;
  s.rate = rate;
  s.gridMark = 0;
  s.toneHz = tones;
  s.toneSection.assign(tones.size(), 0);
  for (std::size_t k = 0; k < tones.size(); ++k) {
    const double kk = static_cast<double>(k);
    s.phaseDeg.push_back(std::remainder(-180.0 * kk * (kk - 1) / tones.size(), 360.0));
  }
  s.toneDbfs = -6.0 - 10.0 * std::log10(static_cast<double>(tones.size())) - 6.0;
  const auto frames = [rate](double seconds) {
    return static_cast<std::size_t>(std::llround(seconds * rate));
  };
  s.sections = 1;
  s.burstFrames = frames(0.1);
  s.sectionFrames = s.segmentFrames = frames(0.6);
  s.analysisOffset = frames(0.15);
  s.analysisFrames = frames(0.4);
  std::size_t at = frames(0.05);
  for (int k = 0; k < 3; ++k) {
    s.burstStart[k] = at;
    at += s.burstFrames + frames(0.05);
    s.segmentStart[k] = at;
    at += s.segmentFrames + frames(0.05);
  }
  s.burstStart[3] = at;
  s.totalFrames = at + s.burstFrames + frames(0.05);
  return s;
}

// A recording of a stimulus of an older grid is refused with the line that says so, through a
// card and whether or not it is as long as this build's stimulus: read as this grid's, its
// tones would be taken at the wrong places and frequencies.
TEST(LoopCalibration, RefusesTheStimulusOfAnOlderGrid) {
  const LoopStimulus s = PlanLoopStimulus(48000);
  std::vector<double> firstSection, linear;
  for (std::size_t k = 0; k < s.toneHz.size(); ++k)
    if (s.toneSection[k] == 0) firstSection.push_back(s.toneHz[k] + 7.5);
  for (double f = 300; f < 0.47 * 48000; f += 600) linear.push_back(f);
  struct Case {
    const char* what;
    std::vector<double> tones;
    double before, after;
  };
  for (const Case& c : {Case{"a grid like this one's first section, padded", firstSection, 1, 2},
                        Case{"a linear grid, padded", linear, 0.5, 3},
                        Case{"a linear grid, the recording no longer than it", linear, 0, 0}}) {
    SCOPED_TRACE(c.what);
    const LoopStimulus old = OlderStimulus(48000, c.tones);
    LoopModel m = CardLike(48000);
    const std::vector<double> y =
        RunLoop(m, Padded(RenderLoopStimulus(old), 48000, c.before, c.after));
    const LoopMeasurement r = MeasureLoop(s, y.data(), y.size() / 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "The recording holds a stimulus of another grid (written by an older "
              "iqtone-calibrate): write the stimulus again and record it");
  }
  // This build's stimulus through the same card is not taken for one.
  LoopModel m = CardLike(48000);
  const std::vector<double> y = RunLoop(m, Padded(RenderLoopStimulus(s), 48000, 1, 2));
  const LoopMeasurement r = MeasureLoop(s, y.data(), y.size() / 2);
  EXPECT_TRUE(r.ok) << r.error;
}

// Every recording users make that was once taken for another fault gets the line that names
// its cause, and nothing else: wherever the stimulus sits in a recording of any length.
TEST(LoopCalibration, NamesTheCauseOfEveryRefusal) {
  const LoopStimulus s = PlanLoopStimulus(48000);
  const std::vector<double> stim = RenderLoopStimulus(s);
  const auto swap = [](double l, double r) { return std::pair{r, l}; };
  const double len = static_cast<double>(s.totalFrames) / 48000;
  struct Case {
    const char* what;
    std::function<std::vector<double>()> recording;
    const char* says;
    std::int32_t rate = 48000;
  };
  const Case cases[] = {
      {"swapped, 1 s before and 2 s after",
       [&] { return Remixed(Padded(stim, 48000, 1, 2), swap); }, "swapped"},
      {"swapped in a 12 s recording",
       [&] { return Remixed(Padded(stim, 48000, 4, 8 - len), swap); }, "swapped"},
      {"swapped at the very start", [&] { return Remixed(Padded(stim, 48000, 0, 9), swap); },
       "swapped"},
      {"mono", [&] { return Remixed(stim, [](double l, double) {
                       return std::pair{l, l};
                     }); },
       "wired mono"},
      {"mono at half",
       [&] {
         return Remixed(Padded(stim, 48000, 1, 2), [](double l, double) {
           return std::pair{l, 0.5 * l};
         });
       },
       "wired mono"},
      {"mono inverted",
       [&] { return Remixed(stim, [](double l, double) {
               return std::pair{l, -l};
             }); },
       "wired mono"},
      {"the right input dead",
       [&] { return Remixed(stim, [](double l, double) {
               return std::pair{l, 0.0};
             }); },
       "right input"},
      {"800 dB down",
       [&] {
         std::vector<double> x = Padded(stim, 48000, 1, 1);
         for (double& v : x) v *= 1e-40;
         return x;
       },
       "far below"},
      {"more whole frames between the channels than are taken as skew",
       [&] {
         LoopModel m = CardLike(48000);
         m.rightLateFrames = 100;
         return RunLoop(m, stim);
       },
       "frames after the left: more than the 65"},
      {"too short",
       [&] { return std::vector<double>(stim.begin(), stim.begin() + stim.size() / 2); },
       "shorter"},
      {"a 48000 server between 96000 and 96000",
       [&] {
         const LoopStimulus s96 = PlanLoopStimulus(96000);
         LoopModel m = CardLike(96000);
         return RunLoop(m, Resampled(Padded(RenderLoopStimulus(s96), 96000, 0.5, 1), 96000, 48000));
       },
       "The loop cuts everything above ~24000 Hz: the sound server resamples 96000 to 48000",
       96000},
      // The stimulus made at one rate, the file at another: the recording played it at 48000
      // and took it at 44100 (a clock running 44100 / 48000 of the player's).
      {"the 48000 Hz stimulus in a 44100 Hz recording",
       [&] {
         LoopModel m;
         m.clockPpm = (44100.0 / 48000.0 - 1.0) * 1e6;
         return RunLoop(m, Padded(stim, 48000, 0.5, 1));
       },
       "The recording is at 44100 Hz, the stimulus in it at 48000 Hz", 44100},
      // And the other way round.
      {"a 44100 Hz stimulus in a 48000 Hz recording",
       [&] {
         LoopModel m;
         m.clockPpm = (48000.0 / 44100.0 - 1.0) * 1e6;
         return RunLoop(m, Padded(RenderLoopStimulus(PlanLoopStimulus(44100)), 44100, 0.5, 1));
       },
       "The recording is at 48000 Hz, the stimulus in it at 44100 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoopStimulus st = c.rate == 48000 ? s : PlanLoopStimulus(c.rate);
    const std::vector<double> y = c.recording();
    const LoopMeasurement m = MeasureLoop(st, y.data(), y.size() / 2);
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.error.find(c.says), std::string::npos) << m.error;
    EXPECT_EQ(m.error.find('\n'), std::string::npos);
  }
}

TEST(LoopCalibration, RefusesLoopsItCannotCorrect) {
  const LoopStimulus s = PlanLoopStimulus(48000);
  const std::vector<double> stim = RenderLoopStimulus(s);
  struct Case {
    const char* what;
    std::function<std::vector<double>()> recording;
    const char* says;
  };
  const Case cases[] = {
      {"silence", [&] { return std::vector<double>(stim.size() + 96000, 0.0); }, "silent"},
      {"another signal",
       [&] {
         LoopModel m = CardLike(48000);
         m.noiseDbfs = -20;
         return RunLoop(m, std::vector<double>(stim.size(), 0.0));
       },
       "No stimulus found"},
      {"clipping",
       [&] {
         std::vector<double> x = stim;
         for (double& v : x) v = std::clamp(v * 3.0, -1.0, 1.0);
         return RunLoop(LoopModel{}, x);
       },
       "clips"},
      {"swapped channels",
       [&] {
         LoopModel m = CardLike(48000);
         m.channelSwap = true;
         return RunLoop(m, stim);
       },
       "swapped"},
      {"a gap",
       [&] {
         std::vector<double> y = RunLoop(CardLike(48000), stim);
         const std::size_t at = 2 * static_cast<std::size_t>(1.8 * 48000);  // in segment P
         y.erase(y.begin() + static_cast<std::ptrdiff_t>(at),
                 y.begin() + static_cast<std::ptrdiff_t>(at + 2 * 480));
         return y;
       },
       "gap"},
      {"another rate",
       [&] {
         LoopModel m = CardLike(48000);
         m.clockPpm = 5000;
         return RunLoop(m, stim);
       },
       ""},
      {"too little level",
       [&] {
         LoopModel m = CardLike(48000);
         m.noiseDbfs = -75;
         return RunLoop(m, stim);
       },
       "too low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> y = c.recording();
    const LoopMeasurement m = MeasureLoop(s, y.data(), y.size() / 2);
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.error.find(c.says), std::string::npos) << m.error;
    EXPECT_EQ(m.error.find('\n'), std::string::npos);
  }
}

}  // namespace
