// Readings that come from the whole stream rather than from one tone: the noise floor, the
// worst spur and the SFDR, the peak level and clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/analyzer.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;
using measuretest::GenTone;

TEST(MeasureStream, NoiseFloorSpurAndSfdr) {
  struct Case {
    std::string name;
    std::int32_t rate;
    std::vector<GenTone> tones;  // the first is the carrier, any other a spur
    double noise;                // dBFS/Hz
  };
  const std::vector<Case> cases = {
      {"noise alone", 48000, {}, -130},
      {"tone in noise", 48000, {{1000.0L, -6, 0}}, -140},
      {"tone and a spur at -90 dBc", 96000, {{-5000.0L, -3, 0}, {12345.0L, -93, 0}}, -170},
      {"tone and DC leak at -60 dBc", 192000, {{20000.0L, -10, 0}, {0.0L, -70, 0.5L}}, -160},
      {"tone in noise at 8 kHz", 8000, {{-1234.5L, -6, 0}}, -120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenSignal s{c.rate, SampleFormat::kF32, 2LL * c.rate, c.tones, {}};
    s.noiseDbfsPerHz = c.noise;
    const auto bytes = measuretest::Generate(s);
    Analyzer analyzer({.rate = c.rate});
    const auto r =
        analyzer.Analyze(bytes.data(), static_cast<std::size_t>(s.frames), s.format, false);
    EXPECT_NEAR(r.noiseFloorDbfsPerHz, c.noise, 0.5);
    ASSERT_EQ(r.tones.size(), c.tones.empty() ? 0u : 1u);
    if (c.tones.size() == 1) {
      // Only noise beside the tone: the range is the distance to the highest noise bin.
      EXPECT_FALSE(r.spur.has_value());
      ASSERT_TRUE(r.sfdrDb.has_value());
      EXPECT_TRUE(r.sfdrNoiseLimited);
      EXPECT_GT(*r.sfdrDb, -6 - c.noise - 10 * std::log10(c.rate / 2.0));
    }
    if (c.tones.size() == 2) {
      ASSERT_TRUE(r.spur.has_value());
      const double dbc = static_cast<double>(c.tones[1].levelDbfs - c.tones[0].levelDbfs);
      EXPECT_NEAR(r.spur->freqHz, static_cast<double>(c.tones[1].freqHz), 0.01);
      EXPECT_NEAR(r.spur->dbc, dbc, 0.5);
      ASSERT_TRUE(r.sfdrDb.has_value());
      EXPECT_NEAR(*r.sfdrDb, -dbc, 0.5);
      EXPECT_FALSE(r.sfdrNoiseLimited);
    }
  }
}

TEST(MeasureStream, PeakHeadroomAndClippedSamples) {
  struct Case {
    SampleFormat format;
    long double level;  // dBFS of the one tone
    bool clips;
  };
  for (const Case c : {Case{SampleFormat::kS16, -3, false}, Case{SampleFormat::kS24, -0.5L, false},
                       Case{SampleFormat::kS16, 2, true}, Case{SampleFormat::kF32, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << "level " << static_cast<double>(c.level));
    GenSignal s{48000, c.format, 48000, {{1000.0L, c.level, 0.1L}}, {}};
    auto bytes = measuretest::Generate(s);
    if (c.format == SampleFormat::kF32) {
      // A float stream is not held to full scale: clip it as a converter would.
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, &bytes[i], 4);
        v = std::fmax(-1.0f, std::fmin(1.0f, v));
        std::memcpy(&bytes[i], &v, 4);
      }
    }
    Analyzer analyzer({.rate = 48000});
    const auto r = analyzer.Analyze(bytes.data(), 48000, c.format, false);
    if (c.clips) {
      EXPECT_GT(r.clippedSamples, 1000u);
      EXPECT_NEAR(r.peakDbfs, 0.0, 0.001);
    } else {
      EXPECT_EQ(r.clippedSamples, 0u);
      EXPECT_NEAR(r.peakDbfs, static_cast<double>(c.level), 0.01);
    }
    EXPECT_DOUBLE_EQ(r.headroomDb, -r.peakDbfs);
  }
}

}  // namespace

namespace {

// A live display keeps one analyzer and hands it a block at a time: each reading is that of a
// fresh analyzer on the same block, whatever came before and whatever the block's length.
TEST(MeasureStream, OneAnalyzerServesBlockAfterBlock) {
  GenSignal s{
      96000, SampleFormat::kS24, 96000, {{700.0L, -7, 0}, {1900.0L, -7, 1.0L}}, {0.2L, 1.0L, 0}};
  s.noiseDbfsPerHz = -150;
  const auto bytes = measuretest::Generate(s);
  Analyzer kept({.rate = 96000});
  const std::size_t frameBytes = 6;
  std::size_t at = 0;
  for (const std::size_t frames : {9600u, 4800u, 9600u, 30000u, 8192u, 9600u}) {
    SCOPED_TRACE(::testing::Message() << frames << " frames at " << at);
    const auto* block = bytes.data() + at * frameBytes;
    const auto r = kept.Analyze(block, frames, s.format, false);
    Analyzer fresh({.rate = 96000});
    const auto f = fresh.Analyze(block, frames, s.format, false);
    ASSERT_EQ(r.tones.size(), 2u);
    ASSERT_EQ(f.tones.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.tones[i].freqHz, f.tones[i].freqHz);
      EXPECT_EQ(r.tones[i].levelDbfs, f.tones[i].levelDbfs);
    }
    // Two equal tones come in either order.
    const double low = std::min(r.tones[0].freqHz, r.tones[1].freqHz);
    const double high = std::max(r.tones[0].freqHz, r.tones[1].freqHz);
    EXPECT_NEAR(low, 700.0, 0.01);
    EXPECT_NEAR(high, 1900.0, 0.01);
    ASSERT_TRUE(r.imbalance.measured);
    EXPECT_NEAR(r.imbalance.gainDb, 0.2, 0.001);
    EXPECT_NEAR(r.imbalance.phaseDeg, 1.0, 0.01);
    at += frames;
  }
  // The shortest block measured still finds a lone tone; one frame less is refused.
  GenSignal lone{96000, SampleFormat::kS24, 2048, {{-5000.0L, -3, 0}}, {}};
  const auto few = measuretest::Generate(lone);
  const auto r = kept.Analyze(few.data(), iqtone::measure::kMinFrames, lone.format, false);
  ASSERT_EQ(r.tones.size(), 1u);
  EXPECT_NEAR(r.tones[0].freqHz, -5000.0, 0.01);
  EXPECT_NEAR(r.tones[0].levelDbfs, -3.0, 0.01);
  EXPECT_THROW(kept.Analyze(few.data(), iqtone::measure::kMinFrames - 1, lone.format, false),
               std::invalid_argument);
}

}  // namespace

namespace {

// Where two things fall on one frequency neither can be read alone: "+f and -f" puts each tone
// on the other's image; with 1 kHz and 3 kHz the lower IMD3 falls on the image of 1 kHz and the
// lower IMD5 on that of 3 kHz; with 1 and 2 kHz the lower IMD5 is on the image of 1 kHz. Those
// readings are left empty, and the imbalance comes from the tones whose images are free.
TEST(MeasureStream, SharedPositionsAreNotRead) {
  struct Case {
    std::string name;
    std::vector<GenTone> tones;
    std::vector<bool> imageRead;  // per tone, in the order given
    int imbalanceTones;
    bool lowerImd3Read;
  };
  const std::vector<Case> cases = {
      {"+f and -f", {{2000.0L, -6, 0}, {-2000.0L, -6, 1}}, {false, false}, 0, true},
      {"1 and 3 kHz", {{1000.0L, -6, 0}, {3000.0L, -6, 1}}, {false, false}, 0, false},
      {"1, 2 and 5 kHz",
       {{1000.0L, -6, 0}, {2000.0L, -6, 1}, {5000.0L, -12, 2}},
       {false, true, true},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenSignal s{48000, SampleFormat::kF32, 48000, c.tones, {0.5L, 2.0L, 0}};
    const auto bytes = measuretest::Generate(s);
    Analyzer analyzer({.rate = 48000});
    const auto r = analyzer.Analyze(bytes.data(), 48000, s.format, false);
    ASSERT_EQ(r.tones.size(), c.tones.size());
    for (std::size_t i = 0; i < c.tones.size(); ++i) {
      const auto& t = *std::find_if(r.tones.begin(), r.tones.end(), [&](const auto& x) {
        return std::fabs(x.freqHz - static_cast<double>(c.tones[i].freqHz)) < 1;
      });
      EXPECT_EQ(t.imageDbc.has_value(), c.imageRead[i]) << static_cast<double>(c.tones[i].freqHz);
    }
    EXPECT_EQ(r.imbalance.measured, c.imbalanceTones > 0);
    EXPECT_EQ(r.imbalance.tones, c.imbalanceTones);
    if (c.imbalanceTones > 0) {
      EXPECT_NEAR(r.imbalance.gainDb, 0.5, 0.001);
      EXPECT_NEAR(r.imbalance.phaseDeg, 2.0, 0.01);
    }
    const auto lowerImd3 = std::find_if(r.imd.begin(), r.imd.end(),
                                        [](const auto& q) { return q.order == 3 && !q.upper; });
    ASSERT_NE(lowerImd3, r.imd.end());
    EXPECT_EQ(lowerImd3->dbc.has_value(), c.lowerImd3Read);
  }
}

}  // namespace

namespace {

// In a noisy recording the fit always finds a little of both kinds of phase error; only what
// stands clearly out of the noise is named.
TEST(MeasureStream, PhaseKindIsNamedAboveTheNoiseOnly) {
  struct Case {
    std::string name;
    measuretest::GenImbalance imbalance;
    iqtone::measure::PhaseKind kind;
  };
  const std::vector<Case> cases = {
      {"constant 2 deg", {0.1L, 2.0L, 0}, iqtone::measure::PhaseKind::kConstant},
      {"skew 5 us", {0.1L, 0, 5.0L}, iqtone::measure::PhaseKind::kSkew},
      {"both", {0.1L, -2.0L, -5.0L}, iqtone::measure::PhaseKind::kBoth},
      {"neither", {0.1L, 0, 0}, iqtone::measure::PhaseKind::kNone},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", noise seed " << seed);
      GenSignal s{
          48000, SampleFormat::kS16, 48000, {{1000.0L, -20, 0}, {-6000.0L, -20, 1}}, c.imbalance};
      s.noiseDbfsPerHz = -90;
      s.noiseSeed = seed;
      const auto bytes = measuretest::Generate(s);
      Analyzer analyzer({.rate = 48000});
      const auto r = analyzer.Analyze(bytes.data(), 48000, s.format, false);
      ASSERT_TRUE(r.imbalance.measured);
      EXPECT_EQ(r.imbalance.kind, c.kind)
          << "phase " << r.imbalance.phaseDeg << " skew " << r.imbalance.skewUs.value_or(0);
    }
  }
}

}  // namespace
