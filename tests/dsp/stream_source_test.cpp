// The window's stream source: the classic stream untouched while nothing switches, the precise
// stream its own from a fresh start, and every switch between them continuous: no step beyond
// what the two streams' own slopes and the crossfade explain, no run of silence, and after the
// crossfade each stream exactly what it would have been on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/framering.h"
#include "dsp_test_support.h"
#include "engine/streamsource.h"
#include "precise_test_support.h"

namespace {

using iqtone::dsp::FrameRing;
using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using iqtone::engine::StreamSource;

constexpr std::int32_t kBuffer = 22000;  // the classic buffers: 5500 frames of s16 stereo

struct Decoded {
  std::vector<double> left, right;
  void Append(const std::vector<std::uint8_t>& bytes, SampleFormat f) {
    const int bps = iqtone::dsp::BytesPerSample(f);
    for (std::size_t i = 0; i + 2 * bps <= bytes.size(); i += 2 * bps) {
      left.push_back(precisetest::DecodeSample(&bytes[i], f));
      right.push_back(precisetest::DecodeSample(&bytes[i + bps], f));
    }
  }
};

std::vector<std::uint8_t> FillFrom(StreamSource& source, std::int32_t bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  std::int32_t size = bytes;
  EXPECT_TRUE(source.Fill(out.data(), size));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::vector<std::uint8_t> Precise(const PreciseSettings& s, std::size_t frames) {
  PreciseSynth synth(s);
  std::vector<std::uint8_t> out(frames * static_cast<std::size_t>(synth.BytesPerFrame()));
  synth.Fill(out.data(), frames);
  return out;
}

PreciseSettings TwoTone(std::int32_t rate, SampleFormat f) {
  PreciseSettings s;
  s.rate = rate;
  s.format = f;
  s.tone1 = {true, 700.0, -7.0};
  s.tone2 = {true, -1900.0, -7.0};
  return s;
}

// The largest step from one frame to the next that a sum of tones (peak amplitude and frequency)
// can make, in the same units.
double Slope(const std::vector<std::pair<double, double>>& tones, double rate) {
  double s = 0;
  for (auto [a, f] : tones) s += 2 * a * std::abs(std::sin(std::numbers::pi * f / rate));
  return s;
}

double LargestStep(const std::vector<double>& x, std::size_t from, std::size_t to) {
  double m = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
    m = std::max(m, std::abs(x[i] - x[i - 1]));
  }
  return m;
}

std::size_t LongestSilence(const Decoded& d) {
  std::size_t run = 0, longest = 0;
  for (std::size_t i = 0; i < d.left.size(); ++i) {
    run = d.left[i] == 0 && d.right[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class StreamSourceTest : public dsptest::SignalChainTest {
 protected:
  // The classic window's start-up settings: 1 kHz at 100 %.
  void ClassicTone() {
    toneState.freq1 = 1000;
    toneState.ampl1 = 100;
    DesignFilterPair(0, 48000, coef1, coef2);
  }
};

TEST_F(StreamSourceTest, ClassicStreamIsTheClassicSynthesizersOwn) {
  ClassicTone();
  StreamSource source;
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 4; ++i) {
    const auto b = FillFrom(source, kBuffer);
    got.insert(got.end(), b.begin(), b.end());
  }
  dsptest::ResetSignalChain();
  ClassicTone();
  std::vector<std::uint8_t> want(got.size());
  for (std::size_t at = 0; at < want.size(); at += kBuffer) {
    std::int32_t size = kBuffer;
    FillTwoToneBuffer(want.data() + at, size);
  }
  EXPECT_EQ(got, want);
}

TEST_F(StreamSourceTest, PreciseStreamFromAFreshStartIsTheSynthesizersOwn) {
  for (SampleFormat f : {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kF32}) {
    SCOPED_TRACE(static_cast<int>(f));
    StreamSource source;
    const PreciseSettings s = TwoTone(96000, f);
    source.UsePrecise(s);
    EXPECT_EQ(source.Rate(), 96000);
    EXPECT_EQ(source.Format(), f);
    const auto got = FillFrom(source, 3 * 11000 * source.BytesPerFrame() + 1);
    // A partial frame at the end is left out of the size.
    EXPECT_EQ(got.size() % static_cast<std::size_t>(source.BytesPerFrame()), 0u);
    EXPECT_EQ(got, Precise(s, got.size() / static_cast<std::size_t>(source.BytesPerFrame())));
  }
}

// Classic, then precise, then classic again, all at 48000 s16 as the window hands the stream to
// the bench and back.
TEST_F(StreamSourceTest, HandOverBetweenClassicAndPreciseIsContinuous) {
  ClassicTone();
  StreamSource source;
  const PreciseSettings bench = TwoTone(48000, SampleFormat::kS16);
  const std::size_t fade = StreamSource::FadeFrames(48000);
  const std::size_t perBuffer = kBuffer / 4;
  std::vector<std::uint8_t> all;
  auto play = [&](int buffers) {
    for (int i = 0; i < buffers; ++i) {
      const auto b = FillFrom(source, kBuffer);
      all.insert(all.end(), b.begin(), b.end());
    }
  };
  play(2);
  source.UsePrecise(bench);
  play(3);
  source.UseClassic();
  play(3);
  Decoded d;
  d.Append(all, SampleFormat::kS16);
  ASSERT_EQ(d.left.size(), 8 * perBuffer);

  ASSERT_GE(fade, 96u);
  // Steps: the classic tone peaks at 16000, each bench tone at 32767 * 10^(-7/20); the
  // crossfade adds at most its own slope times the distance between the two streams.
  const double classicPeak = 16000;
  const double benchPeak = 2 * 32767 * std::pow(10.0, -7.0 / 20);
  // A crossfade of 2 ms or more; a raised cosine's steepest step over n frames is pi / 2n.
  const double fadeSlope = std::numbers::pi / 2 / (0.002 * 48000);
  const double bound = std::max(Slope({{classicPeak, 1000}}, 48000),
                                Slope({{benchPeak / 2, 700}, {benchPeak / 2, 1900}}, 48000)) +
                       fadeSlope * (classicPeak + benchPeak) + 2;
  // The classic stream's own onset (its filters filling up) is left out.
  const std::size_t settled = 200;
  EXPECT_LE(LargestStep(d.left, settled, d.left.size()), bound);
  EXPECT_LE(LargestStep(d.right, settled, d.right.size()), bound);
  d.left.erase(d.left.begin(), d.left.begin() + settled);
  d.right.erase(d.right.begin(), d.right.begin() + settled);
  // Both channels may round to 0 together in one frame by chance; a gap is longer.
  EXPECT_LE(LongestSilence(d), 1u);

  // After its fade-in the bench's stream is exactly its own from the switch on.
  const auto precise = Precise(bench, 3 * perBuffer);
  const std::size_t at = 2 * perBuffer;
  EXPECT_TRUE(std::equal(precise.begin() + fade * 4, precise.end(), all.begin() + (at + fade) * 4));

  // And the classic stream carries on where it left off, as if the bench had never played.
  dsptest::ResetSignalChain();
  ClassicTone();
  std::vector<std::uint8_t> classic((2 * perBuffer + fade + 3 * perBuffer) * 4);
  std::int32_t size = static_cast<std::int32_t>(classic.size());
  FillTwoToneBuffer(classic.data(), size);
  const std::size_t back = 5 * perBuffer;  // where the classic stream returns
  // Its frames during the first crossfade went into that fade.
  EXPECT_TRUE(std::equal(classic.begin() + (2 * perBuffer + 2 * fade) * 4, classic.end(),
                         all.begin() + (back + fade) * 4));
}

// A change of rate or format cannot be crossfaded (the device is opened anew): the new stream
// fades in from silence, then is its own.
TEST_F(StreamSourceTest, NewLayoutFadesInFromSilence) {
  StreamSource source;
  source.UsePrecise(TwoTone(48000, SampleFormat::kS16));
  FillFrom(source, kBuffer);
  const PreciseSettings wide = TwoTone(192000, SampleFormat::kS24);
  source.UsePrecise(wide);
  EXPECT_EQ(source.BytesPerFrame(), 6);
  const auto got = FillFrom(source, 22000 * 6);
  Decoded d;
  d.Append(got, SampleFormat::kS24);
  const double peak = 2 * 8388607 * std::pow(10.0, -7.0 / 20);
  const std::size_t fade = StreamSource::FadeFrames(192000);
  EXPECT_LE(std::abs(d.left[0]) + std::abs(d.right[0]), peak * 1e-3);
  EXPECT_LE(LargestStep(d.right, 1, d.right.size()),
            Slope({{peak / 2, 700}, {peak / 2, 1900}}, 192000) +
                std::numbers::pi / 2 / (0.002 * 192000) * peak + 2);
  const auto own = Precise(wide, 22000);
  EXPECT_TRUE(std::equal(own.begin() + fade * 6, own.end(), got.begin() + fade * 6));
}

// Bench settings changed while it plays: the synthesizer's own ramps, no restart.
TEST_F(StreamSourceTest, SettingsChangeWhilePlayingIsTheSynthesizersUpdate) {
  StreamSource source;
  PreciseSettings s = TwoTone(48000, SampleFormat::kS24);
  source.UsePrecise(s);
  PreciseSynth reference(s);
  std::vector<std::uint8_t> want(5500 * 6);
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const auto got = FillFrom(source, 5500 * 6);
    reference.Fill(want.data(), 5500);
    EXPECT_EQ(got, want);
    s.tone1.freqHz += 100.5;
    s.gainDb = 0.3 * step;
    s.delayUs = -2.5 * step;
    source.UsePrecise(s);
    reference.Update(s);
  }
}

TEST_F(StreamSourceTest, ClippedSamplesAreCountedAcrossSwitches) {
  ClassicTone();
  StreamSource source;
  PreciseSettings loud = TwoTone(48000, SampleFormat::kS16);
  loud.tone1.levelDbfs = 0;
  loud.tone2.levelDbfs = 0;
  source.UsePrecise(loud);
  FillFrom(source, kBuffer);
  source.UseClassic();
  FillFrom(source, kBuffer);
  const std::uint64_t clipped = source.TakeClippedSamples();
  EXPECT_GT(clipped, 0u);
  EXPECT_EQ(source.TakeClippedSamples(), 0u);
}

// The display's copy follows the layout, from the first frame on as after any switch.
TEST_F(StreamSourceTest, TapHoldsTheFramesAsPlayedInTheirLayout) {
  for (bool playedBefore : {false, true}) {
    SCOPED_TRACE(playedBefore);
    FrameRing ring(20000, 8);
    StreamSource source;
    source.SetTap(&ring);
    if (playedBefore) FillFrom(source, kBuffer);
    source.UsePrecise(TwoTone(192000, SampleFormat::kS24));
    EXPECT_EQ(ring.Written(), 0u);
    EXPECT_EQ(ring.BytesPerFrame(), 6);
    const auto played = FillFrom(source, 5000 * 6);
    std::vector<std::uint8_t> kept(played.size());
    ASSERT_TRUE(ring.Latest(5000, kept.data()));
    EXPECT_EQ(kept, played);
  }
}

TEST(FrameRing, KeepsTheNewestFramesInOrderAcrossTheWrap) {
  FrameRing ring(10, 4);
  ring.Restart(2);
  std::vector<std::uint8_t> out(20);
  EXPECT_FALSE(ring.Latest(1, out.data()));
  std::uint8_t next = 0;
  // Writes of 3, 7, 25 and 4 frames: the last two wrap and overrun the capacity.
  for (std::size_t n : {3u, 7u, 25u, 4u}) {
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i < n; ++i) {
      frames.push_back(next);
      frames.push_back(static_cast<std::uint8_t>(next + 100));
      ++next;
    }
    ring.Write(frames.data(), n);
  }
  EXPECT_EQ(ring.Written(), 39u);
  ASSERT_TRUE(ring.Latest(10, out.data()));
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(out[2 * i], 29 + i);
    EXPECT_EQ(out[2 * i + 1], 129 + i);
  }
  EXPECT_FALSE(ring.Latest(11, out.data()));
  ring.Restart(4);
  EXPECT_FALSE(ring.Latest(1, out.data()));
}

}  // namespace
