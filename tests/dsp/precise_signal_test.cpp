// The precise synthesizer measured on its output: the true frequency, the right channel's delay,
// gain and phase as seen between the channels, continuity across buffers and setting changes,
// independent instances, and every kernel against the portable one.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel.h"
#include "dsp/synth.h"
#include "dsp_test_support.h"
#include "precise_test_support.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using precisetest::ComplexToneAt;
using precisetest::Frames;
using precisetest::OneTone;
using precisetest::RealToneAt;
using precisetest::RenderFrames;
using precisetest::Wrap;

constexpr double kPi = std::numbers::pi;

// The phase of the complex output against the set frequency, at the start and after a long
// run: any difference between the true and the set frequency turns into a phase drift.
TEST(PreciseFrequency, TrueFrequencyEqualsTheSetOne) {
  struct Case {
    std::int32_t rate;
    double f;
  };
  const Case cases[] = {{48000, 1000.0},     {48000, 1000.123},    {44100, -0.001},
                        {96000, 12345.678},  {192000, -95999.999}, {384000, 0.5},
                        {352800, 176399.999}};
  constexpr std::size_t kWindow = 8192;
  constexpr std::size_t kFrames = 2'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " f " + std::to_string(c.f));
    PreciseSynth synth(OneTone(c.rate, c.f, -1.0));
    // Only the first and the last window are decoded; the frames between are made and dropped.
    const Frames start = RenderFrames(synth, kWindow);
    std::vector<std::uint8_t> skip(65536 * 8);
    for (std::size_t done = kWindow; done < kFrames - kWindow;) {
      const std::size_t n = std::min<std::size_t>(65536, kFrames - kWindow - done);
      synth.Fill(skip.data(), n);
      done += n;
    }
    const Frames end = RenderFrames(synth, kWindow);
    const auto a = ComplexToneAt(start, c.f, c.rate, 0, kWindow);
    const auto b = ComplexToneAt(end, c.f, c.rate, 0, kWindow, kFrames - kWindow);
    // Starts at phase 0: cosine right, sine left.
    EXPECT_NEAR(std::arg(a), 0.0, 1e-7);
    const double seconds = static_cast<double>(kFrames - kWindow) / c.rate;
    const double drift = Wrap(std::arg(b) - std::arg(a));
    const double errorHz = drift / (2.0 * kPi * seconds);
    EXPECT_LE(std::fabs(errorHz), 1e-9 * std::fabs(c.f)) << "drift " << drift << " rad";
    EXPECT_NEAR(std::abs(b), std::pow(10.0, -1.0 / 20.0) * 2147483647.0, 2e3);
  }
}

// Sample by sample against the exact tone: at s32 one step is 5e-10 of full scale, so every
// sine and cosine is checked to about nine digits all round the circle. The frequencies are
// whole multiples of rate / 2^16, whose phase steps are exact, so the reference is exact too.
TEST(PreciseFrequency, SamplesAreTheExactToneAtThirtyTwoBits) {
  const double steps[] = {1.0, 6427.0, -32767.0, 20000.5};
  for (double k : steps) {
    const double f = 96000.0 * k / 65536.0;
    SCOPED_TRACE(f);
    PreciseSynth synth(OneTone(96000, f, -0.5));
    const Frames out = RenderFrames(synth, 70000, 3333);
    const long double peak = std::pow(10.0L, -0.5L / 20.0L) * 2147483647.0L;
    double worst = 0.0;
    for (std::size_t n = 0; n < out.size(); ++n) {
      const long double turns = std::fmod(static_cast<long double>(k) * n, 65536.0L) / 65536.0L;
      const long double theta = 2.0L * std::numbers::pi_v<long double> * turns;
      worst = std::max({worst, std::fabs(out.left[n] - static_cast<double>(peak * std::sin(theta))),
                        std::fabs(out.right[n] - static_cast<double>(peak * std::cos(theta)))});
    }
    EXPECT_LE(worst, 0.5 + 1e-3);  // rounding to the nearest step, nothing more
  }
}

// Right against left, per tone: the delay is a phase of 2 pi f tau (the right channel ahead for
// a positive delay), the phase trim adds to it and the gain scales the right channel alone.
TEST(PreciseRightChannel, DelayGainAndPhaseAsMeasuredBetweenTheChannels) {
  struct Case {
    double f;
    double delayUs;
    double gainDb;
    double phaseDeg;
  };
  const Case cases[] = {{1000.0, 20.0, 0.0, 0.0},        {-7000.0, -333.333333, 0.0, 0.0},
                        {23000.0, 1000.0, 0.0, 0.0},     {15000.0, 0.000001, 0.0, 0.0},  // 1 ps
                        {-15000.0, -0.000001, 0.0, 0.0}, {1000.0, 0.0, 0.5, 2.0},
                        {-5000.0, 10.0, -6.0, -45.0},    {20000.0, -1000.0, 6.0, 45.0}};
  constexpr std::size_t kFrames = 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE("f " + std::to_string(c.f) + " delay " + std::to_string(c.delayUs) + " us");
    PreciseSettings s = OneTone(48000, c.f, -10.0);  // room for +6 dB on the right
    s.delayUs = c.delayUs;
    s.gainDb = c.gainDb;
    s.phaseDeg = c.phaseDeg;
    PreciseSynth synth(s);
    const Frames out = RenderFrames(synth, kFrames);
    const auto l = RealToneAt(out.left, c.f, 48000, 0, kFrames);
    const auto r = RealToneAt(out.right, c.f, 48000, 0, kFrames);
    // Left is sin = cos - pi/2, so right over left is pi/2 plus the right channel's own shift.
    const double want = 2.0 * kPi * c.f * c.delayUs * 1e-6 + c.phaseDeg * kPi / 180.0 + kPi / 2.0;
    EXPECT_NEAR(Wrap(std::arg(r / l) - want), 0.0, 2e-9);
    EXPECT_NEAR(std::abs(r) / std::abs(l), std::pow(10.0, c.gainDb / 20.0), 1e-8);
  }
}

// Swap exchanges the channels as they leave, trims included: the trimmed channel goes left.
TEST(PreciseRightChannel, SwapExchangesTheChannels) {
  PreciseSettings s = OneTone(96000, -3210.5, -4.0, SampleFormat::kS24);
  s.tone2.on = true;
  s.tone2.freqHz = 12000.0;
  s.tone2.levelDbfs = -9.0;
  s.delayUs = 33.0;
  s.gainDb = 1.5;
  s.phaseDeg = -7.0;
  PreciseSynth plain(s);
  s.swap = true;
  PreciseSynth swapped(s);
  const Frames a = RenderFrames(plain, 20000);
  const Frames b = RenderFrames(swapped, 20000);
  EXPECT_EQ(a.left, b.right);
  EXPECT_EQ(a.right, b.left);
}

// The classic filter pair with a positive delay has the right channel ahead; so has the precise
// mode with the same delay.
TEST(PreciseRightChannel, DelaySignMatchesTheClassicStream) {
  dsptest::ResetSignalChain();
  toneState.freq1 = 3000;
  toneState.ampl1 = 100;
  DesignFilterPair(150, 48000, coef1, coef2);  // 15 us
  const dsptest::Stereo classic = dsptest::Render(48000);
  dsptest::ResetSignalChain();
  std::vector<double> cl(classic.left.begin(), classic.left.end());
  std::vector<double> cr(classic.right.begin(), classic.right.end());
  // The classic tone runs at 3000 * 0.99999458 Hz; measured over 0.5 s that hardly matters.
  const double fc = 3000.0 * 89478.0 * 48000.0 / 4294967296.0;
  const double classicShift =
      std::arg(RealToneAt(cr, fc, 48000, 24000, 24000) / RealToneAt(cl, fc, 48000, 24000, 24000));

  PreciseSettings s = OneTone(48000, 3000.0, -6.0);
  s.delayUs = 15.0;
  PreciseSynth synth(s);
  const Frames out = RenderFrames(synth, 48000);
  const double preciseShift = std::arg(RealToneAt(out.right, 3000.0, 48000, 24000, 24000) /
                                       RealToneAt(out.left, 3000.0, 48000, 24000, 24000));
  const double expected = kPi / 2.0 + 2.0 * kPi * 3000.0 * 15e-6;
  EXPECT_NEAR(preciseShift, expected, 1e-6);
  // The classic filters are not exact, but they lean the same way by about as much.
  EXPECT_NEAR(classicShift, expected, 0.01);
}

// Any split into buffers gives the same bytes, with dither, both tones and a ramp under way.
TEST(PreciseContinuity, SameBytesWhateverTheBufferSplit) {
  for (SampleFormat f :
       {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32, SampleFormat::kF32}) {
    SCOPED_TRACE(static_cast<int>(f));
    PreciseSettings s = OneTone(96000, 1234.5678, -8.0, f);
    s.tone2.on = true;
    s.tone2.freqHz = -31000.25;
    s.tone2.levelDbfs = -12.0;
    s.delayUs = 7.5;
    s.dither = true;
    s.ditherSeed = 99;
    PreciseSettings later = s;
    later.tone1.levelDbfs = -20.0;
    later.tone2.freqHz = 4000.0;
    later.phaseDeg = 3.0;
    constexpr std::size_t kFrames = 40000, kChange = 17777;

    PreciseSynth whole(s);
    const auto a1 = precisetest::RunBytes(whole, kChange);
    whole.Update(later);
    const auto a2 = precisetest::RunBytes(whole, kFrames - kChange);
    std::vector<std::uint8_t> a = a1;
    a.insert(a.end(), a2.begin(), a2.end());

    PreciseSynth split(s);
    std::vector<std::uint8_t> b(a.size());
    const std::size_t bpf = static_cast<std::size_t>(split.BytesPerFrame());
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::size_t> sizes(0, 1500);
    for (std::size_t done = 0; done < kFrames;) {
      std::size_t n = std::min(sizes(gen), kFrames - done);
      if (done < kChange) n = std::min(n, kChange - done);
      split.Fill(b.data() + done * bpf, n);
      done += n;
      if (done == kChange) split.Update(later);
    }
    EXPECT_TRUE(a == b);
  }
}

// Level, gain, phase, delay and swap changes ramp: no sample-to-sample step beyond what the
// tones themselves make plus a change spread over at least 2 ms, and the new setting holds once
// the ramp is over.
TEST(PreciseContinuity, SettingChangesRampWithoutAStep) {
  struct Case {
    const char* what;
    void (*apply)(PreciseSettings&);
    double peak;  // the largest level of either channel, before or after
    double step;  // the largest change of a channel's value the setting makes
  };
  const Case cases[] = {
      {"level up", [](PreciseSettings& s) { s.tone1.levelDbfs = -0.5; }, 0.945, 0.845},
      {"level off", [](PreciseSettings& s) { s.tone1.on = false; }, 0.1, 0.1},
      {"gain", [](PreciseSettings& s) { s.gainDb = -6.0; }, 0.1, 0.2},
      {"phase", [](PreciseSettings& s) { s.phaseDeg = 45.0; }, 0.1, 0.2},
      {"delay", [](PreciseSettings& s) { s.delayUs = -400.0; }, 0.1, 0.2},
      {"swap", [](PreciseSettings& s) { s.swap = true; }, 0.1, 0.2},
  };
  constexpr double kRate = 48000, kF = 500.0;
  constexpr std::size_t kChange = 24007, kFrames = 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreciseSettings s = OneTone(48000, kF, -20.0, SampleFormat::kF32);
    PreciseSynth synth(s);
    Frames out = RenderFrames(synth, kChange);
    c.apply(s);
    synth.Update(s);
    const Frames rest = RenderFrames(synth, kFrames - kChange);
    out.left.insert(out.left.end(), rest.left.begin(), rest.left.end());
    out.right.insert(out.right.end(), rest.right.begin(), rest.right.end());
    // A sine of peak A moves at most 2 pi f A / rate per frame; a raised-cosine ramp of a change
    // D over 2 ms (96 frames) adds at most pi D / (2 * 96).
    const double bound = 2.0 * kPi * kF * c.peak / kRate + kPi * c.step / (2.0 * 96.0) + 1e-4;
    double worst = 0.0;
    for (std::size_t n = kChange - 10; n < kChange + 1000; ++n) {
      worst = std::max({worst, std::fabs(out.left[n + 1] - out.left[n]),
                        std::fabs(out.right[n + 1] - out.right[n])});
    }
    EXPECT_LT(worst, bound);
    // 20 ms after the change the output is the new setting's from a fresh start.
    PreciseSynth fresh(s);
    const Frames ref = RenderFrames(fresh, kFrames);
    for (std::size_t n = kChange + 960; n < kFrames; n += 97) {
      ASSERT_NEAR(out.left[n], ref.left[n], 1e-6) << n;
      ASSERT_NEAR(out.right[n], ref.right[n], 1e-6) << n;
    }
  }
}

// A frequency change keeps the phase: the complex output turns by the old step up to the change
// and by the new step after it, with no extra turn at the boundary.
TEST(PreciseContinuity, FrequencyChangeKeepsThePhase) {
  const double changes[][2] = {{1000.0, 1000.5}, {1000.0, -17000.0}, {-23999.0, 0.0}};
  for (const auto& c : changes) {
    SCOPED_TRACE(std::to_string(c[0]) + " -> " + std::to_string(c[1]));
    PreciseSettings s = OneTone(48000, c[0], -1.0, SampleFormat::kF32);
    PreciseSynth synth(s);
    Frames out = RenderFrames(synth, 3001);
    s.tone1.freqHz = c[1];
    synth.Update(s);
    const Frames rest = RenderFrames(synth, 3000);
    out.left.insert(out.left.end(), rest.left.begin(), rest.left.end());
    out.right.insert(out.right.end(), rest.right.begin(), rest.right.end());
    for (std::size_t n = 2990; n < 3010; ++n) {
      const std::complex<double> z0(out.right[n], out.left[n]);
      const std::complex<double> z1(out.right[n + 1], out.left[n + 1]);
      const double f = n < 3001 ? c[0] : c[1];  // frame 3001 took its phase step before
      EXPECT_NEAR(Wrap(std::arg(z1 / z0) - 2.0 * kPi * f / 48000.0), 0.0, 1e-6) << n;
      EXPECT_NEAR(std::abs(z1), std::pow(10.0, -1.0 / 20.0), 1e-6) << n;
    }
  }
}

// The thread's rounding mode, which a library or driver may leave changed, changes nothing, and
// is left as it was.
TEST(PreciseContinuity, SameBytesWhateverTheRoundingMode) {
  PreciseSettings s = OneTone(44100, 1234.5, -3.0, SampleFormat::kS16);
  s.tone2.on = true;
  s.tone2.freqHz = -5000.25;
  s.tone2.levelDbfs = -9.0;
  PreciseSynth plain(s);
  const auto want = precisetest::RunBytes(plain, 9000);
  const dspfill::Kernel before = dspfill::ActiveKernel();
  // The portable kernel rounds to integers by adding 1.5 * 2^52, which the mode would skew.
  for (dspfill::Kernel k :
       {dspfill::Kernel::kPortable, dspfill::Kernel::kAvx2, dspfill::Kernel::kAvx512}) {
    if (!dspfill::SelectKernel(k)) continue;
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
      PreciseSynth synth(s);
      std::fesetround(mode);
      const auto got = precisetest::RunBytes(synth, 9000);
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_TRUE(got == want) << dspfill::KernelName(k) << " mode " << mode;
      EXPECT_EQ(after, mode);
    }
  }
  dspfill::SelectKernel(before);
}

// Instances share nothing: interleaved fills of two give what each gives alone, and the classic
// stream beside them is not disturbed.
TEST(PreciseInstances, RunSideBySide) {
  PreciseSettings a = OneTone(48000, 1000.0, -6.0, SampleFormat::kS24);
  a.dither = true;
  PreciseSettings b = OneTone(192000, -33333.3, -3.0, SampleFormat::kF32);
  b.delayUs = 100.0;
  PreciseSynth aloneA(a), aloneB(b);
  const auto wantA = precisetest::RunBytes(aloneA, 30000);
  const auto wantB = precisetest::RunBytes(aloneB, 30000);

  dsptest::ResetSignalChain();
  toneState.freq1 = 700;
  toneState.ampl1 = 80;
  DesignFilterPair(33, 48000, coef1, coef2);
  const dsptest::Stereo classicAlone = dsptest::Render(30000, 4000);
  dsptest::ResetSignalChain();
  toneState.freq1 = 700;
  toneState.ampl1 = 80;
  DesignFilterPair(33, 48000, coef1, coef2);

  PreciseSynth sa(a), sb(b);
  std::vector<std::uint8_t> gotA(wantA.size()), gotB(wantB.size());
  dsptest::Stereo classic;
  std::vector<std::uint8_t> slot(4000);
  for (std::size_t done = 0; done < 30000; done += 1000) {
    sa.Fill(gotA.data() + done * 6, 1000);
    sb.Fill(gotB.data() + done * 8, 1000);
    std::int32_t size = 4000;
    FillTwoToneBuffer(slot.data(), size);
    dsptest::AppendFrames(classic, slot.data(), 1000);
  }
  dsptest::ResetSignalChain();
  EXPECT_TRUE(gotA == wantA);
  EXPECT_TRUE(gotB == wantB);
  EXPECT_EQ(classic.left, classicAlone.left);
  EXPECT_EQ(classic.right, classicAlone.right);
}

// Each wide kernel gives the portable kernel's bytes exactly, over ramps, two tones and many,
// dither and every format; a kernel this processor cannot run is reported as skipped.
class PreciseKernels : public ::testing::TestWithParam<dspfill::Kernel> {
 protected:
  void SetUp() override {
    saved_ = dspfill::ActiveKernel();
    if (!dspfill::SelectKernel(GetParam())) {
      GTEST_SKIP() << dspfill::KernelName(GetParam()) << " is not available on this processor";
    }
  }
  void TearDown() override { dspfill::SelectKernel(saved_); }
  dspfill::Kernel saved_ = dspfill::Kernel::kPortable;
};

TEST_P(PreciseKernels, MatchThePortableOne) {
  for (SampleFormat f :
       {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32, SampleFormat::kF32}) {
    SCOPED_TRACE("format " + std::to_string(static_cast<int>(f)));
    PreciseSettings s = OneTone(88200, 4321.0, -0.5, f);
    s.tone2.on = true;
    s.tone2.freqHz = 44100.0;
    s.tone2.levelDbfs = -1.0;  // together they clip now and then
    s.dither = true;
    std::vector<std::uint8_t> got[2];
    std::uint64_t clipped[2];
    for (int pass = 0; pass < 2; ++pass) {
      dspfill::SelectKernel(pass == 0 ? dspfill::Kernel::kPortable : GetParam());
      PreciseSynth synth(s);
      std::mt19937 gen(3);
      std::uniform_int_distribution<std::size_t> sizes(0, 700);
      PreciseSettings t = s;
      for (int step = 0; step < 60; ++step) {
        const std::size_t n = sizes(gen);
        std::vector<std::uint8_t> buf(n * static_cast<std::size_t>(synth.BytesPerFrame()));
        synth.Fill(buf.data(), n);
        got[pass].insert(got[pass].end(), buf.begin(), buf.end());
        if (step % 10 == 5) {
          t.tone1.levelDbfs = -0.5 - step / 10.0;
          t.phaseDeg = step / 3.0;
          // Many tones come in, change their start phases, and most of them go again.
          if (step == 25 || step == 35) {
            t.moreTones.clear();
            for (int k = 0; k < 40; ++k)
              t.moreTones.push_back({true, -30000.0 + 1499.9 * k, -30.0, step * 7.0 + k * 11.0});
          }
          if (step == 45) t.moreTones.resize(3);
          synth.Update(t);
        }
      }
      clipped[pass] = synth.ClippedSamples();
    }
    EXPECT_TRUE(got[0] == got[1]);
    EXPECT_EQ(clipped[0], clipped[1]);
    EXPECT_GT(clipped[0], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Wide, PreciseKernels,
                         ::testing::Values(dspfill::Kernel::kAvx2, dspfill::Kernel::kAvx512),
                         [](const ::testing::TestParamInfo<dspfill::Kernel>& info) {
                           return std::string(dspfill::KernelName(info.param));
                         });

}  // namespace
