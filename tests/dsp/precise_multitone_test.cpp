// The precise synthesizer with many tones: each tone's level and start phase as measured on the
// output, tones that come in mid-stream taking up the phase they would have had from the first
// frame, tones that go fading out without a step, the limits of the tone list, and a correction
// of the right channel that depends on frequency.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "dsp/multitone.h"
#include "dsp_test_support.h"
#include "precise_test_support.h"

namespace {

using iqtone::dsp::kMaxTones;
using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::PreciseTone;
using iqtone::dsp::SampleFormat;
using precisetest::ComplexToneAt;
using precisetest::Frames;
using precisetest::OneTone;
using precisetest::RealToneAt;
using precisetest::RenderFrames;
using precisetest::RunBytes;
using precisetest::Wrap;

constexpr double kPi = std::numbers::pi;

// kMaxTones tones on a grid of rate / 2^12, both signs, levels and phases all different; the
// first two go into tone1 and tone2.
PreciseSettings Grid(std::int32_t rate) {
  PreciseSettings s = OneTone(rate, 0.0, -150.0);
  s.tone1.on = true;
  for (int k = 0; k < kMaxTones; ++k) {
    const int bin = (k % 2 == 0 ? 1 : -1) * (7 + 29 * k);
    const PreciseTone t{true, rate * bin / 4096.0, -46.0 + 0.125 * k, -170.0 + 5.3 * k};
    if (k == 0) {
      s.tone1 = t;
    } else if (k == 1) {
      s.tone2 = t;
    } else {
      s.moreTones.push_back(t);
    }
  }
  return s;
}

PreciseTone ToneOf(const PreciseSettings& s, int k) {
  return k == 0 ? s.tone1 : k == 1 ? s.tone2 : s.moreTones[k - 2];
}

// Every tone of a full list comes out at its level and its start phase: the complex signal
// right + i left holds A e^(i (w n + phi0)) for each. The window is a whole number of grid
// periods, so the Hann-weighted correlation of one tone sees nothing of the others.
TEST(PreciseMultitone, EachToneAtItsLevelAndStartPhase) {
  for (std::int32_t rate : {48000, 192000}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const PreciseSettings s = Grid(rate);
    PreciseSynth synth(s);
    const Frames out = RenderFrames(synth, 4096 * 4, 1000);
    for (int k = 0; k < kMaxTones; ++k) {
      const PreciseTone t = ToneOf(s, k);
      SCOPED_TRACE("tone " + std::to_string(k) + " at " + std::to_string(t.freqHz) + " Hz");
      const std::complex<double> z = ComplexToneAt(out, t.freqHz, rate, 0, out.size());
      const double want = std::pow(10.0, t.levelDbfs / 20.0) * 2147483647.0;
      EXPECT_NEAR(std::abs(z) / want, 1.0, 1e-6);
      EXPECT_NEAR(Wrap(std::arg(z) - t.phaseDeg * kPi / 180.0), 0.0, 1e-6);
    }
  }
}

// A start phase of 90 degrees puts the left channel at its peak and the right one at zero on the
// first frame, and the sign of the frequency still decides which channel leads.
TEST(PreciseMultitone, StartPhaseActsOnBothChannels) {
  for (double f : {1000.0, -1000.0}) {
    PreciseSettings s = OneTone(48000, f, -1.0);
    s.tone1.phaseDeg = 90.0;
    PreciseSynth synth(s);
    const Frames out = RenderFrames(synth, 48);
    const double peak = std::pow(10.0, -1.0 / 20.0) * 2147483647.0;
    EXPECT_NEAR(out.left[0], peak, 1.0);
    EXPECT_NEAR(out.right[0], 0.0, 1.0);
    // A quarter period on (12 frames at 1 kHz): left falls to zero; the right channel is
    // cos(wt + 90 deg) = -sin(wt): below zero for a positive frequency, above for a negative one.
    EXPECT_NEAR(out.left[12], 0.0, 1.0);
    EXPECT_NEAR(out.right[12], f > 0 ? -peak : peak, 1.0);
  }
}

// Tones set while the stream plays fade in and then play exactly what a stream started with
// them plays at the same frame, whatever frequencies their silent slots had before: tones set
// together keep their phase relations.
TEST(PreciseMultitone, TonesThatComeInTakeUpTheirPhaseFromTheFirstFrame) {
  const PreciseSettings full = Grid(96000);
  PreciseSettings before = full;
  before.moreTones.resize(3);
  // The slots were silent at another frequency (a tone that plays on keeps its own phase
  // through a change of frequency instead).
  for (PreciseTone& t : before.moreTones) {
    t.freqHz = 123.456;
    t.on = false;
  }
  PreciseSynth late(before);
  PreciseSynth fresh(full);
  constexpr std::size_t kBefore = 10007;
  RunBytes(late, kBefore);
  RunBytes(fresh, kBefore);
  late.Update(full);
  const std::size_t ramp = 480;  // 5 ms
  RunBytes(late, ramp);
  RunBytes(fresh, ramp);
  EXPECT_TRUE(RunBytes(late, 20000) == RunBytes(fresh, 20000));
}

// Tones taken away fade out over the ramp without a step, and then the stream is that of the
// remaining tones alone.
TEST(PreciseMultitone, TonesThatGoFadeOut) {
  const PreciseSettings full = Grid(48000);
  PreciseSettings fewer = full;
  fewer.moreTones.resize(1);
  PreciseSynth synth(full);
  PreciseSynth alone(fewer);
  RunBytes(synth, 5000);
  RunBytes(alone, 5000);
  synth.Update(fewer);
  const Frames fade = RenderFrames(synth, 480 + 1);
  RenderFrames(alone, 480 + 1);
  // The largest step between frames: the sum of the tones' own slopes bounds it.
  double slope = 0.0;
  for (int k = 0; k < kMaxTones; ++k) {
    const PreciseTone t = ToneOf(full, k);
    slope +=
        std::pow(10.0, t.levelDbfs / 20.0) * 2147483647.0 * 2.0 * kPi * std::fabs(t.freqHz) / 48000;
  }
  for (std::size_t n = 1; n < fade.size(); ++n) {
    EXPECT_LE(std::fabs(fade.left[n] - fade.left[n - 1]), slope * 1.05);
    EXPECT_LE(std::fabs(fade.right[n] - fade.right[n - 1]), slope * 1.05);
  }
  EXPECT_TRUE(RunBytes(synth, 4096) == RunBytes(alone, 4096));
}

// More tones than the stream holds are cut to kMaxTones; a start phase that is not a number is
// taken as 0, one of several turns as its remainder.
TEST(PreciseMultitone, LimitsOfTheToneList) {
  PreciseSettings s = Grid(48000);
  s.moreTones.push_back({true, 48000 * 8 / 4096.0, -10.0, 0.0});  // a free place on the grid
  s.tone1.phaseDeg = std::nan("");
  s.tone2.phaseDeg = 720.0 + 30.0;
  PreciseSynth synth(s);
  EXPECT_EQ(synth.Settings().moreTones.size(), static_cast<std::size_t>(kMaxTones - 2));
  EXPECT_EQ(synth.Settings().tone1.phaseDeg, 0.0);
  EXPECT_NEAR(synth.Settings().tone2.phaseDeg, 30.0, 1e-12);
  const Frames out = RenderFrames(synth, 4096 * 2);
  // The tone past the limit is not played.
  EXPECT_LT(std::abs(ComplexToneAt(out, 48000 * 8 / 4096.0, 48000, 0, out.size())), 1.0);
}

// A made-up response: gain and phase that change with frequency, differently on each side.
class Tilt : public iqtone::dsp::RightChannelCorrection {
 public:
  std::complex<double> At(double f) const override {
    return std::polar(1.0 + 0.2 * f / 24000.0, 0.3 * f / 24000.0 + (f < 0 ? 0.05 : -0.02));
  }
};

// The frequency-dependent correction acts on each tone's right channel at that tone's own
// frequency, on top of the manual trims: right against left is the trims times the correction.
TEST(PreciseMultitone, CorrectionActsOnEachToneAtItsFrequency) {
  PreciseSettings s = Grid(48000);
  s.gainDb = 0.5;
  s.phaseDeg = -2.0;
  s.correction = std::make_shared<Tilt>();
  PreciseSynth synth(s);
  const Frames out = RenderFrames(synth, 4096 * 4, 1000);
  const std::complex<double> trims = std::polar(std::pow(10.0, 0.5 / 20.0), -2.0 * kPi / 180.0);
  for (int k = 0; k < kMaxTones; ++k) {
    const double f = ToneOf(s, k).freqHz;
    SCOPED_TRACE("tone at " + std::to_string(f) + " Hz");
    // A sine is a cosine a quarter turn late, so right over left is the factor times i.
    const std::complex<double> ratio = RealToneAt(out.right, f, 48000, 0, out.size()) /
                                       RealToneAt(out.left, f, 48000, 0, out.size()) /
                                       std::complex<double>(0.0, 1.0);
    const std::complex<double> want = trims * Tilt().At(f);
    EXPECT_NEAR(std::abs(ratio / want), 1.0, 1e-5);
    EXPECT_NEAR(std::arg(ratio / want), 0.0, 1e-5);
  }
}

// Peak and crest factor (peak against rms of the louder channel) of a quarter second at s32,
// worked out here from the decoded samples.
std::pair<double, double> PeakAndCrestDb(const std::vector<PreciseTone>& tones) {
  PreciseSettings s = OneTone(48000, 0, -150);
  s.tone1 = tones[0];
  s.tone2 = tones[1];
  s.moreTones.assign(tones.begin() + 2, tones.end());
  PreciseSynth synth(s);
  const Frames out = RenderFrames(synth, 12000);
  double peak = 0, sum[2] = {};
  for (std::size_t n = 0; n < out.size(); ++n) {
    peak = std::max({peak, std::fabs(out.left[n]), std::fabs(out.right[n])});
    sum[0] += out.left[n] * out.left[n];
    sum[1] += out.right[n] * out.right[n];
  }
  const double rms = std::sqrt(std::max(sum[0], sum[1]) / out.size());
  return {20 * std::log10(peak / 2147483647.0), 20 * std::log10(peak / rms)};
}

// The bench's multitone: its peak where asked, and a crest factor near a single sine's (3 dB)
// where the same tones all starting at phase 0 pile up to about 10 log10(2 N).
TEST(PreciseMultitone, LowCrestMultitonePeaksWhereAskedAndStaysLow) {
  const std::vector<PreciseTone> tones = iqtone::dsp::LowCrestMultitone(31, 300, 700, -3.0, 48000);
  ASSERT_EQ(tones.size(), 31u);
  const auto [peak, crest] = PeakAndCrestDb(tones);
  EXPECT_NEAR(peak, -3.0, 0.05);
  EXPECT_LT(crest, 6.5);
  std::vector<PreciseTone> aligned = tones;
  for (PreciseTone& t : aligned) {
    t.phaseDeg = 0;
    t.levelDbfs -= 20;  // so that the pile-up does not clip
  }
  EXPECT_GT(PeakAndCrestDb(aligned).second, 15.0);
  PreciseSettings s;
  s.tone1 = tones[0];
  s.tone2 = tones[1];
  s.moreTones.assign(tones.begin() + 2, tones.end());
  EXPECT_NEAR(iqtone::dsp::CrestFactorDb(s), crest, 0.1);
}

}  // namespace
