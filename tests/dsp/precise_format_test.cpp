// The precise synthesizer's samples: the scale and byte layout of every format, saturation with
// the clipped count, TPDF dither statistics, and settings held at their limits.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "precise_test_support.h"

namespace {

using iqtone::dsp::BytesPerSample;
using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using precisetest::Frames;
using precisetest::FullScale;
using precisetest::RenderFrames;

constexpr SampleFormat kFormats[] = {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32,
                                     SampleFormat::kF32};

std::string Name(SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return "s16";
    case SampleFormat::kS24:
      return "s24";
    case SampleFormat::kS32:
      return "s32";
    case SampleFormat::kF32:
      return "f32";
  }
  return "?";
}

PreciseSettings Tone(SampleFormat f, double freq, double dbfs) {
  return precisetest::OneTone(48000, freq, dbfs, f);
}

// A tone at 0 Hz is a constant: sin 0 = 0 on the left, cos 0 = its level on the right. At the
// Nyquist frequency the right channel alternates between plus and minus the level.
TEST(PreciseFormat, ScaleOfEveryFormat) {
  for (SampleFormat f : kFormats) {
    SCOPED_TRACE(Name(f));
    EXPECT_EQ(BytesPerSample(f), f == SampleFormat::kS16 ? 2 : f == SampleFormat::kS24 ? 3 : 4);
    for (double dbfs : {0.0, -20.0, -100.0}) {
      SCOPED_TRACE(dbfs);
      const double want = std::pow(10.0, dbfs / 20.0) * FullScale(f);
      const double tolerance = f == SampleFormat::kF32 ? want * 1e-7 : 0.5;
      PreciseSynth dc(Tone(f, 0.0, dbfs));
      const Frames a = RenderFrames(dc, 100);
      PreciseSynth nyquist(Tone(f, 24000.0, dbfs));
      const Frames b = RenderFrames(nyquist, 100);
      for (std::size_t n = 0; n < 100; ++n) {
        ASSERT_EQ(a.left[n], 0.0);
        ASSERT_NEAR(a.right[n], want, tolerance);
        ASSERT_NEAR(b.right[n], n % 2 == 0 ? want : -want, tolerance);
        ASSERT_LE(std::fabs(b.left[n]), tolerance);
      }
      EXPECT_EQ(dc.ClippedSamples(), 0u);
      EXPECT_EQ(nyquist.ClippedSamples(), 0u);
    }
  }
}

// Frames are packed back to back, little-endian, and nothing past the last frame is written
// (s24 is stored three bytes per sample).
TEST(PreciseFormat, PackingAndBufferEnd) {
  for (SampleFormat f : kFormats) {
    SCOPED_TRACE(Name(f));
    PreciseSynth synth(Tone(f, 24000.0, -6.0));
    const int b = BytesPerSample(f);
    for (std::size_t frames : {1u, 2u, 7u, 8u, 9u, 31u}) {
      std::vector<std::uint8_t> buf(frames * 2 * b + 8, 0xA5);
      synth.Reset();
      synth.Fill(buf.data(), frames);
      for (std::size_t k = frames * 2 * b; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0xA5) << k;
      const double peak = std::pow(10.0, -6.0 / 20.0) * FullScale(f);
      for (std::size_t n = 0; n < frames; ++n) {
        const double r = precisetest::DecodeSample(buf.data() + (2 * n + 1) * b, f);
        ASSERT_NEAR(r, n % 2 == 0 ? peak : -peak, f == SampleFormat::kF32 ? 1e-7 : 0.5) << n;
      }
    }
  }
  // The byte order of a known negative s24 value: -6 dBFS at the second Nyquist frame.
  PreciseSynth s24(Tone(SampleFormat::kS24, 24000.0, 20.0 * std::log10(0x123456 / 8388607.0)));
  std::vector<std::uint8_t> buf(12);
  s24.Fill(buf.data(), 2);
  EXPECT_EQ(buf[3], 0x56);
  EXPECT_EQ(buf[4], 0x34);
  EXPECT_EQ(buf[5], 0x12);
  EXPECT_EQ(buf[9], 0xAA);  // -0x123456 = 0xEDCBAA
  EXPECT_EQ(buf[10], 0xCB);
  EXPECT_EQ(buf[11], 0xED);
}

// Two tones summing to twice full scale: every sample beyond the limits is held there, never
// wrapped, and counted.
TEST(PreciseFormat, SaturatesAndCountsTheClippedSamples) {
  for (SampleFormat f : kFormats) {
    SCOPED_TRACE(Name(f));
    PreciseSettings s = Tone(f, 1000.0, 0.0);
    s.tone2 = s.tone1;  // the same tone again: twice the level
    PreciseSynth synth(s);
    constexpr std::size_t kFrames = 4800;
    const Frames out = RenderFrames(synth, kFrames);
    const double top = FullScale(f);
    const double bottom = f == SampleFormat::kF32 ? -1.0 : -top - 1.0;
    const double step = f == SampleFormat::kF32 ? 1e-6 : 1.0;
    std::uint64_t surely = 0, maybe = 0;
    for (std::size_t n = 0; n < kFrames; ++n) {
      const double theta = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0;
      const double ideal[2] = {2.0 * std::sin(theta) * top, 2.0 * std::cos(theta) * top};
      const double got[2] = {out.left[n], out.right[n]};
      for (int c = 0; c < 2; ++c) {
        ASSERT_GE(got[c], bottom);
        ASSERT_LE(got[c], top);
        // Never the wrong sign, as a wrapped sample would have.
        if (std::fabs(ideal[c]) > 2.0) {
          ASSERT_GT(got[c] * ideal[c], 0.0) << n;
        }
        // Within the range the samples are the ideal ones.
        if (ideal[c] < top - step && ideal[c] > bottom + step) {
          ASSERT_NEAR(got[c], ideal[c], f == SampleFormat::kF32 ? 1e-6 : 0.51) << n;
        }
        if (ideal[c] > top + step || ideal[c] < bottom - step) ++surely;
        if (ideal[c] >= top - step || ideal[c] <= bottom + step) ++maybe;
      }
    }
    const std::uint64_t counted = synth.ClippedSamples();
    EXPECT_GE(counted, surely);
    EXPECT_LE(counted, maybe);
    EXPECT_GT(surely, kFrames / 2);  // about two thirds of the samples are over
    EXPECT_EQ(synth.TakeClippedSamples(), counted);
    EXPECT_EQ(synth.ClippedSamples(), 0u);
    RenderFrames(synth, 100);
    EXPECT_GT(synth.ClippedSamples(), 0u);
    synth.Reset();
    EXPECT_EQ(synth.ClippedSamples(), 0u);
  }
  // Just below full scale nothing is counted.
  for (SampleFormat f : kFormats) {
    PreciseSynth synth(Tone(f, 997.0, -0.01));
    RenderFrames(synth, 48000);
    EXPECT_EQ(synth.ClippedSamples(), 0u) << Name(f);
  }
}

// Quantization error (output minus the exact tone) with TPDF dither: mean 0, variance 1/4 of a
// step (1/6 from the dither, 1/12 from rounding), the same whatever the signal's fractional
// part, and uncorrelated with the signal. Without dither the error depends on the signal.
TEST(PreciseDither, TpdfStatistics) {
  constexpr double kRate = 48000.0;
  // A step of exactly 6427 / 2^16 of the rate, so the exact tone below is what the synthesizer
  // means to make, with fractional parts spread evenly.
  const double f = kRate * 6427.0 / 65536.0;
  constexpr std::size_t kFrames = 400000;
  struct Case {
    SampleFormat format;
    bool dither;
  };
  for (const Case c : {Case{SampleFormat::kS16, true}, Case{SampleFormat::kS24, true},
                       Case{SampleFormat::kS16, false}}) {
    SCOPED_TRACE(Name(c.format) + (c.dither ? " dither" : " plain"));
    PreciseSettings s = Tone(c.format, f, -60.0);
    s.dither = c.dither;
    s.ditherSeed = 12345;
    PreciseSynth synth(s);
    const Frames out = RenderFrames(synth, kFrames);
    const long double peak = std::pow(10.0L, -3.0L) * FullScale(c.format);
    double sum = 0, sumSq = 0, sumXs = 0, sumSs = 0;
    double nearInt[2] = {0, 0}, nearIntCount[2] = {0, 0};
    for (std::size_t n = 0; n < kFrames; ++n) {
      const long double theta = 2.0L * std::numbers::pi_v<long double> * 6427.0L *
                                static_cast<long double>(n % 65536) / 65536.0L;
      const long double ideal[2] = {peak * std::sin(theta), peak * std::cos(theta)};
      const double got[2] = {out.left[n], out.right[n]};
      for (int ch = 0; ch < 2; ++ch) {
        const double e = static_cast<double>(got[ch] - ideal[ch]);
        sum += e;
        sumSq += e * e;
        sumXs += e * static_cast<double>(ideal[ch]);
        sumSs += static_cast<double>(ideal[ch] * ideal[ch]);
        // Signals near an integer against signals near a half.
        const double frac = static_cast<double>(ideal[ch] - std::floor(ideal[ch]));
        const int bin = (frac < 0.1 || frac > 0.9) ? 0 : (frac > 0.4 && frac < 0.6) ? 1 : -1;
        if (bin >= 0) {
          nearInt[bin] += e * e;
          nearIntCount[bin] += 1;
        }
      }
    }
    const double count = 2.0 * kFrames;
    const double mean = sum / count;
    const double var = sumSq / count - mean * mean;
    const double corr = sumXs / std::sqrt(sumSq * sumSs);
    const double varInt = nearInt[0] / nearIntCount[0];
    const double varHalf = nearInt[1] / nearIntCount[1];
    if (c.dither) {
      EXPECT_NEAR(mean, 0.0, 5.0 * std::sqrt(0.25 / count));
      EXPECT_NEAR(var, 0.25, 0.01);
      EXPECT_NEAR(varInt, 0.25, 0.015);
      EXPECT_NEAR(varHalf, 0.25, 0.015);
      EXPECT_LT(std::fabs(corr), 5.0 / std::sqrt(count));
    } else {
      EXPECT_NEAR(var, 1.0 / 12.0, 0.005);
      EXPECT_LT(varInt, 0.01);
      EXPECT_GT(varHalf, 0.2);
    }
  }
}

// The dither is the same for the same seed, whatever the buffers, and another for another seed;
// the float format takes none.
TEST(PreciseDither, ReproduciblePerSeed) {
  PreciseSettings s = Tone(SampleFormat::kS16, 1000.0, -40.0);
  s.dither = true;
  s.ditherSeed = 7;
  PreciseSynth a(s), b(s);
  const auto first = precisetest::RunBytes(a, 20000);
  EXPECT_TRUE(first == precisetest::RunBytes(b, 20000));
  a.Reset();
  EXPECT_TRUE(first == precisetest::RunBytes(a, 20000));
  s.ditherSeed = 8;
  PreciseSynth c(s);
  const auto other = precisetest::RunBytes(c, 20000);
  std::size_t differ = 0;
  for (std::size_t k = 0; k < first.size(); k += 2) differ += first[k] != other[k];
  EXPECT_GT(differ, first.size() / 2 / 4);

  PreciseSettings f = Tone(SampleFormat::kF32, 1000.0, -40.0);
  PreciseSynth plain(f);
  f.dither = true;
  PreciseSynth dithered(f);
  EXPECT_TRUE(precisetest::RunBytes(plain, 5000) == precisetest::RunBytes(dithered, 5000));
}

// Out-of-range settings are held at their limits; a change of rate or format starts afresh.
TEST(PreciseSettings, HeldAtTheLimits) {
  PreciseSettings s;
  s.rate = 50000;
  s.tone1.freqHz = 1e9;
  s.tone1.levelDbfs = 12.0;
  s.tone2.freqHz = -1e9;
  s.tone2.levelDbfs = -400.0;
  s.delayUs = 5000.0;
  s.gainDb = -60.0;
  s.phaseDeg = std::nan("");
  PreciseSynth synth(s);
  const PreciseSettings& got = synth.Settings();
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.tone1.freqHz, 24000.0);
  EXPECT_EQ(got.tone1.levelDbfs, 0.0);
  EXPECT_EQ(got.tone2.freqHz, -24000.0);
  EXPECT_EQ(got.tone2.levelDbfs, iqtone::dsp::kMinLevelDbfs);
  EXPECT_EQ(got.delayUs, iqtone::dsp::kMaxDelayUs);
  EXPECT_EQ(got.gainDb, -iqtone::dsp::kMaxGainDb);
  EXPECT_EQ(got.phaseDeg, 0.0);

  for (std::int32_t r : iqtone::dsp::kPreciseRates) EXPECT_TRUE(iqtone::dsp::IsPreciseRate(r));
  EXPECT_FALSE(iqtone::dsp::IsPreciseRate(32000));
  EXPECT_NEAR(iqtone::dsp::PercentToDbfs(100.0), 20.0 * std::log10(16000.0 / 32768.0), 1e-12);
  EXPECT_NEAR(iqtone::dsp::PercentToDbfs(50.0) - iqtone::dsp::PercentToDbfs(100.0),
              20.0 * std::log10(0.5), 1e-12);
  EXPECT_EQ(iqtone::dsp::PercentToDbfs(0.0), iqtone::dsp::kMinLevelDbfs);

  // A new format starts from phase 0 again.
  PreciseSettings t = Tone(SampleFormat::kS16, 1000.0, -6.0);
  PreciseSynth a(t);
  RenderFrames(a, 1234);
  t.format = SampleFormat::kF32;
  a.Update(t);
  EXPECT_EQ(a.BytesPerFrame(), 8);
  PreciseSynth b(t);
  EXPECT_TRUE(precisetest::RunBytes(a, 500) == precisetest::RunBytes(b, 500));
}

}  // namespace
