// The clock offset read off the tones, on signals made here from their formulas with the
// output's clock off by a known amount: the tones come back at set (1 + ppm 1e-6).
#include "measure/clockoffset.h"

#include <gtest/gtest.h>

#include <string>

#include "signal_generator.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::AnalyzerConfig;
using iqtone::measure::ClockOffsetPpm;
using iqtone::measure::SampleFormat;

// The bench's readouts measure this many frames.
constexpr std::int64_t kFrames = 16384;

// ClockOffsetPpm gets no hint of the true offset: it sees the set frequencies and the tones the
// Analyzer found in the generated bytes. An offset is relative, so the same error in Hz weighs
// less on a high tone: 2 ppm of 1000 Hz is 0.002 Hz, while 0.2 ppm of 15000 Hz is 0.003 Hz.
TEST(ClockOffset, ReadsTheOffsetTheTonesCameBackWith) {
  struct Case {
    const char* name;
    std::int32_t rate;
    SampleFormat format;
    std::vector<double> setHz;
    double ppm;
    double tolerancePpm;
  };
  const std::vector<Case> cases = {
      {"single tone, none", 48000, SampleFormat::kS16, {1000}, 0, 2},
      {"single tone, +100", 48000, SampleFormat::kS16, {1000}, 100, 2},
      {"single high tone, -200", 48000, SampleFormat::kS24, {15000}, -200, 0.2},
      {"two-tone, -37", 48000, SampleFormat::kF32, {700, 1900}, -37, 1},
      {"image check side, +55", 96000, SampleFormat::kS32, {-9000}, 55, 0.5},
      {"both sides, +12", 192000, SampleFormat::kS24, {20000, -33000}, 12, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    measuretest::GenSignal s;
    s.rate = c.rate;
    s.format = c.format;
    s.frames = kFrames;
    for (double f : c.setHz) {
      // The factor scales the frequency and adds no shift, so a negative tone keeps its sign and
      // moves away from 0 Hz too: -9000 Hz at +55 ppm is generated at -9000.495 Hz.
      s.tones.push_back({static_cast<long double>(f * (1 + c.ppm * 1e-6)), -7, 0.3L});
    }
    const std::vector<std::uint8_t> bytes = measuretest::Generate(s);
    Analyzer analyzer(AnalyzerConfig{.rate = c.rate});
    const auto report = analyzer.Analyze(bytes.data(), kFrames, c.format, false);
    const std::optional<double> ppm = ClockOffsetPpm(c.setHz, report.tones);
    ASSERT_TRUE(ppm.has_value());
    EXPECT_NEAR(*ppm, c.ppm, c.tolerancePpm);
  }
}

TEST(ClockOffset, NeedsASetToneThatCameBack) {
  using iqtone::measure::ToneReading;
  struct Case {
    const char* name;
    std::vector<double> setHz;
    std::vector<double> measuredHz;
    std::optional<double> ppm;
  };
  // The offset is measured over set, minus one: 1000.1 against 1000 is 100 ppm, where the farther
  // 1000.5 would read 500. The 20 Hz row would read 500 ppm if it counted.
  const std::vector<Case> cases = {
      {"nothing measured", {1000}, {}, std::nullopt},
      {"another tone", {1000}, {3000}, std::nullopt},
      {"the image, not the tone", {1000}, {-1000}, std::nullopt},
      {"too near 0 Hz to count", {20}, {20.01}, std::nullopt},
      {"the nearer of two", {1000}, {1000.5, 1000.1}, 100.0},
      {"one of two came back", {1000, 5000}, {5000.5}, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToneReading> measured;
    for (double f : c.measuredHz) {
      // Only the frequency is filled in and the other fields keep their defaults, so frequency
      // alone tells the readings of a case apart.
      ToneReading t;
      t.freqHz = f;
      measured.push_back(t);
    }
    const std::optional<double> ppm = ClockOffsetPpm(c.setHz, measured);
    // Settles that both optionals are filled or both empty, so the check on ppm alone also covers
    // reading c.ppm below.
    ASSERT_EQ(ppm.has_value(), c.ppm.has_value());
    if (ppm) {
      EXPECT_NEAR(*ppm, *c.ppm, 1e-6);
    }
  }
}

}  // namespace
