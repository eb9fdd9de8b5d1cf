// The measurement's own floor: what the sample format's rounding puts into a reading over a
// stretch of a given length, and how readings below it are reported. The rounding error is taken
// from the generator's own samples (the format against a 32-bit rendering of the same signal),
// never from the analyzer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "measure/analyzer.h"
#include "measure/window.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;

constexpr std::int32_t kRate = 48000;

// One sample of the stream as a number, full scale 1.
double SampleAt(const std::vector<std::uint8_t>& bytes, std::size_t i, SampleFormat format) {
  const std::uint8_t* p = bytes.data() + i * iqtone::measure::BytesPerSample(format);
  switch (format) {
    case SampleFormat::kS16:
      return static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0;
    case SampleFormat::kS24: {
      const std::int32_t v = (p[0] << 8 | p[1] << 16 | p[2] << 24) >> 8;
      return v / 8388608.0;
    }
    case SampleFormat::kS32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case SampleFormat::kF32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  return 0;
}

// The complex samples (right + j left) of the stream.
std::vector<std::complex<double>> Decode(const GenSignal& s) {
  const auto bytes = measuretest::Generate(s);
  std::vector<std::complex<double>> z(static_cast<std::size_t>(s.frames));
  for (std::size_t n = 0; n < z.size(); ++n) {
    z[n] = {SampleAt(bytes, 2 * n + 1, s.format), SampleAt(bytes, 2 * n, s.format)};
  }
  return z;
}

// The mean power that the error reads as in one demodulated component, over many frequencies
// away from the tone and its harmonics: the windowed sum's |c|^2 over (sum w)^2.
double ComponentPower(const std::vector<std::complex<double>>& err) {
  const std::size_t n = err.size();
  std::vector<double> w(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) - (static_cast<double>(n) - 1) / 2;
    for (std::size_t k = 0; k < iqtone::measure::kWindowTerms.size(); ++k) {
      w[i] += iqtone::measure::kWindowTerms[k] *
              std::cos(2 * std::numbers::pi * static_cast<double>(k) * u / static_cast<double>(n));
    }
    sum += w[i];
  }
  constexpr int kProbes = 48;
  double total = 0;
  for (int j = 0; j < kProbes; ++j) {
    const double omega = 2 * std::numbers::pi * (2345.678 + 401.3 * j) / kRate;
    std::complex<double> c = 0;
    for (std::size_t i = 0; i < n; ++i) {
      c += w[i] * err[i] * std::polar(1.0, -omega * static_cast<double>(i));
    }
    total += std::norm(c) / (sum * sum);
  }
  return total / kProbes;
}

struct FloorCase {
  SampleFormat format;
  std::int64_t frames;
};

const FloorCase kCases[] = {{SampleFormat::kS16, 24000}, {SampleFormat::kS16, 192000},
                            {SampleFormat::kS24, 24000}, {SampleFormat::kS24, 192000},
                            {SampleFormat::kF32, 24000}, {SampleFormat::kF32, 192000}};

std::string Name(const FloorCase& c) {
  return std::string(iqtone::measure::SampleFormatName(c.format)) + ", " +
         std::to_string(c.frames) + " frames";
}

// A tone at a frequency no multiple of the rate's divisions, with noise added before rounding so
// that the rounding error is spread evenly over the spectrum: a quarter step of an integer format,
// a few of the float's steps at the tone's level.
GenSignal Dithered(const FloorCase& c) {
  GenSignal s{kRate, c.format, c.frames, {{1234.5678L, -6, 0.3L}}, {}};
  const long double step = c.format == SampleFormat::kS16 ? 1 / 32768.0L : 1 / 8388608.0L;
  const long double sigma = c.format == SampleFormat::kF32 ? 1e-7L : step / 4;
  s.noiseDbfsPerHz = 10 * std::log10(2 * sigma * sigma / kRate);
  return s;
}

TEST(MeasureFloor, TheFloorIsWhatTheFormatsRoundingReads) {
  for (const FloorCase& c : kCases) {
    SCOPED_TRACE(Name(c));
    const GenSignal s = Dithered(c);
    GenSignal fine = s;
    fine.format = SampleFormat::kS32;  // 2^-31 steps: far below every rounding measured here
    const auto coarse = Decode(s);
    const auto reference = Decode(fine);
    std::vector<std::complex<double>> err(coarse.size());
    double variance = 0;
    for (std::size_t n = 0; n < err.size(); ++n) {
      err[n] = coarse[n] - reference[n];
      variance += std::norm(err[n]);
    }
    variance /= static_cast<double>(err.size());

    const auto bytes = measuretest::Generate(s);
    Analyzer analyzer({.rate = kRate});
    const auto r =
        analyzer.Analyze(bytes.data(), static_cast<std::size_t>(c.frames), c.format, false);
    // The density of the rounding error, and its power in one component over the whole stretch.
    EXPECT_NEAR(r.noiseFloorLimitDbfsPerHz, 10 * std::log10(variance / kRate), 1.0);
    EXPECT_NEAR(r.floorDbfs, 10 * std::log10(ComponentPower(err)), 1.5);
  }
}

TEST(MeasureFloor, FloorFollowsTheFormatAndTheLength) {
  auto floorOf = [](const FloorCase& c) {
    GenSignal s{kRate, c.format, c.frames, {{1234.5678L, -6, 0}}, {}};
    const auto bytes = measuretest::Generate(s);
    Analyzer analyzer({.rate = kRate});
    return analyzer.Analyze(bytes.data(), static_cast<std::size_t>(c.frames), c.format, false)
        .floorDbfs;
  };
  // Eight bits more are 48 dB lower; eight times the frames are 9 dB lower.
  const double s16 = floorOf({SampleFormat::kS16, 24000});
  EXPECT_NEAR(floorOf({SampleFormat::kS24, 24000}) - s16, -48.16, 0.01);
  EXPECT_NEAR(floorOf({SampleFormat::kS16, 192000}) - s16, -9.03, 0.01);
}

TEST(MeasureFloor, ReadingsBelowTheFloorAreFlaggedAndOnesAboveAreRead) {
  for (const FloorCase& c : kCases) {
    SCOPED_TRACE(Name(c));
    Analyzer analyzer({.rate = kRate});
    GenSignal clean{kRate, c.format, c.frames, {{1234.5678L, -6, 0.3L}, {-4321.5L, -9, 1.1L}}, {}};
    const auto cleanBytes = measuretest::Generate(clean);
    const auto r0 =
        analyzer.Analyze(cleanBytes.data(), static_cast<std::size_t>(c.frames), c.format, false);
    ASSERT_EQ(r0.tones.size(), 2u);
    for (const auto& t : r0.tones) {
      ASSERT_TRUE(t.imageDbc.has_value());
      EXPECT_DOUBLE_EQ(t.imageFloorDbc, r0.floorDbfs - t.levelDbfs);
      // No image in the formula: what is read there is the rounding, at the floor or below.
      EXPECT_TRUE(t.imageBelowFloor || *t.imageDbc < t.imageFloorDbc + 10) << *t.imageDbc;
    }
    for (const auto& q : r0.imd) {
      ASSERT_TRUE(q.dbc.has_value());
      EXPECT_TRUE(q.belowFloor || *q.dbc < q.floorDbc + 10) << *q.dbc;
    }
    // A gain error that lifts the strongest tone's image 20 dB above the floor: read, to within
    // what the rounding adds.
    const double ratio = std::pow(10.0, (r0.tones[0].imageFloorDbc + 20) / 20);
    GenSignal lifted = clean;
    lifted.imbalance.gainDb = 20 * std::log10((1 + ratio) / (1 - ratio));
    const auto bytes = measuretest::Generate(lifted);
    const auto r =
        analyzer.Analyze(bytes.data(), static_cast<std::size_t>(c.frames), c.format, false);
    ASSERT_EQ(r.tones.size(), 2u);
    ASSERT_TRUE(r.tones[0].imageDbc.has_value());
    EXPECT_FALSE(r.tones[0].imageBelowFloor);
    EXPECT_NEAR(*r.tones[0].imageDbc, 20 * std::log10(ratio), 1.5);
  }
}

}  // namespace
