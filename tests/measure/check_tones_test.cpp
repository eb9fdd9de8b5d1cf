// The image of each check tone read back from a recording: signals made by the measurement
// tests' own generator with a known imbalance, whose images the formulas give.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "measure/checktones.h"
#include "measure/iq_block.h"
#include "measure/loopstimulus.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::CheckFrequencies;
using iqtone::measure::CheckImagesDbc;
using iqtone::measure::SampleFormat;
using measuretest::GenImbalance;
using measuretest::GenSignal;
using measuretest::GenTone;

TEST(CheckTones, FrequenciesLieBetweenTheGridPointsInsideTheBand) {
  for (const std::int32_t rate : {48000, 96000, 192000}) {
    SCOPED_TRACE(rate);
    const auto s = iqtone::measure::PlanLoopStimulus(rate);
    const std::vector<double> f = CheckFrequencies(s);
    ASSERT_GE(f.size(), 20u);
    EXPECT_LT(f.size(), s.toneHz.size());
    // All of them fit one stream, as the check plays them.
    EXPECT_LE(f.size(), static_cast<std::size_t>(iqtone::dsp::kMaxTones));
    EXPECT_LT(f.front(), 400.0);
    EXPECT_GT(f.back(), 0.42 * rate);
    for (std::size_t i = 0; i < f.size(); ++i) {
      EXPECT_GE(f[i], 200.0);
      EXPECT_LE(f[i], 0.45 * rate);
      if (i > 0) {
        EXPECT_GT(f[i], f[i - 1]);
      }
      // Never on a grid tone: strictly between two neighbours.
      const auto above = std::upper_bound(s.toneHz.begin(), s.toneHz.end(), f[i]);
      ASSERT_NE(above, s.toneHz.begin());
      ASSERT_NE(above, s.toneHz.end());
      EXPECT_GT(f[i], *(above - 1));
    }
  }
}

// Many tones at once, on one side, through an imbalance, with the recording's clock off or not:
// each tone's image as the formulas have it, from -20 to -110 dBc, and its level.
TEST(CheckTones, ReadsEachTonesImageAsTheFormulasGiveIt) {
  struct Case {
    std::string name;
    std::int32_t rate;
    double sign;
    GenImbalance imbalance;
    double clockPpm;
    long double noise;  // dBFS/Hz
    double within;      // dB: the noise under an image 40 dB above it moves it by a tenth or two
  };
  const std::vector<Case> cases = {
      {"gain and phase, +f", 48000, 1.0, {0.7L, 2.0L, 0.0L}, 0.0, -400, 0.02},
      {"skew, -f", 48000, -1.0, {0.0L, 0.0L, 10.4L}, 0.0, -400, 0.02},
      {"nearly nulled, clock 150 ppm fast", 96000, 1.0, {0.0005L, 0.003L, 0.0L}, 150.0, -170, 0.5},
      {"nearly nulled, -f, clock 200 ppm slow",
       192000,
       -1.0,
       {0.0L, 0.002L, 0.001L},
       -200.0,
       -200,
       1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stim = iqtone::measure::PlanLoopStimulus(c.rate);
    std::vector<double> freqs = CheckFrequencies(stim);
    const double scale = 1.0 / (1.0 + c.clockPpm * 1e-6);  // as the recording's clock has it
    GenSignal s{
        c.rate, SampleFormat::kF32, static_cast<std::int64_t>(0.4 * c.rate), {}, c.imbalance};
    s.noiseDbfsPerHz = c.noise;
    for (std::size_t i = 0; i < freqs.size(); ++i)
      s.tones.push_back({static_cast<long double>(c.sign * freqs[i] * scale), -36.0L,
                         0.37L * static_cast<long double>(i * i)});
    const auto bytes = measuretest::Generate(s);
    iqtone::measure::IqBlock block;
    iqtone::measure::AppendFrames(bytes.data(), static_cast<std::size_t>(s.frames), s.format, false,
                                  block);
    std::vector<double> level;
    const std::vector<double> got =
        CheckImagesDbc(block.iq.data(), block.iq.size(), c.rate, freqs, c.sign, c.clockPpm, &level);
    ASSERT_EQ(level.size(), freqs.size());
    ASSERT_EQ(got.size(), freqs.size());
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      SCOPED_TRACE(freqs[i]);
      const GenTone& t = s.tones[i];
      const double want = static_cast<double>(
          measuretest::DbOf(std::abs(measuretest::ImageAmplitude(t, c.imbalance))) -
          measuretest::DbOf(std::abs(measuretest::ToneAmplitude(t, c.imbalance))));
      EXPECT_NEAR(got[i], want, c.within);
      EXPECT_NEAR(level[i],
                  static_cast<double>(
                      measuretest::DbOf(std::abs(measuretest::ToneAmplitude(t, c.imbalance)))),
                  0.01);
    }
  }
}

// A multitone read whole, and the same with a few milliseconds of it lost to silence somewhere.
TEST(CheckTones, TellsADropoutFromASteadyMultitone) {
  const auto stim = iqtone::measure::PlanLoopStimulus(96000);
  const std::vector<double> freqs = CheckFrequencies(stim);
  GenSignal s{96000, SampleFormat::kS16, 38400, {}, {0.7L, 2.0L, 0.0L}};
  s.noiseDbfsPerHz = -150;
  for (std::size_t i = 0; i < freqs.size(); ++i)
    s.tones.push_back(
        {static_cast<long double>(-freqs[i]), -36.0L, 0.37L * static_cast<long double>(i * i)});
  const auto bytes = measuretest::Generate(s);
  struct Case {
    const char* what;
    std::size_t from, frames;  // the stretch lost
    bool dropsOut;
  };
  for (const Case c : {Case{"whole", 0, 0, false}, Case{"5 ms lost at the start", 0, 480, true},
                       Case{"10 ms lost inside", 20000, 960, true},
                       Case{"2 ms lost at the end", 38400 - 192, 192, true}}) {
    SCOPED_TRACE(c.what);
    iqtone::measure::IqBlock block;
    iqtone::measure::AppendFrames(bytes.data(), 38400, s.format, false, block);
    for (std::size_t i = c.from; i < c.from + c.frames; ++i) block.iq[i] = {};
    EXPECT_EQ(iqtone::measure::DropsOut(block.iq.data(), block.iq.size(), 192), c.dropsOut);
  }
}

}  // namespace
