// Decoding each sample format into complex samples: scale, limits, clipping, the channel order
// and the sign of the frequency.
#include "measure/iq_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "measure/analyzer.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::AppendFrames;
using iqtone::measure::IqBlock;
using iqtone::measure::SampleFormat;

// Joins one frame in stream order, left sample first. Both arguments are copies, so left can grow
// in place.
std::vector<std::uint8_t> Frame(std::vector<std::uint8_t> left, std::vector<std::uint8_t> right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Takes the float's bytes as they lie in memory, in the host's own byte order.
std::vector<std::uint8_t> F32(float v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(MeasureIqBlock, FormatsDecodeToFullScaleOneAndCountClippedSamples) {
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> frame;
    float left;
    float right;
    std::uint64_t clipped;
  };
  // Integer bytes are given lowest first: 0x00, 0xc0 is 0xc000, or -16384, and over 32768 that is
  // -0.5. Clipping is counted per sample, not per frame, and at both ends of the range, so the
  // second row expects 2. The largest 32-bit value reads as 1.0f because a float cannot hold 1 -
  // 2^-31. A NaN must decode to 0 and count as clipped.
  const std::vector<Case> cases = {
      {SampleFormat::kS16, Frame({0x00, 0x40}, {0x00, 0xc0}), 0.5f, -0.5f, 0},
      {SampleFormat::kS16, Frame({0xff, 0x7f}, {0x00, 0x80}), 32767 / 32768.0f, -1.0f, 2},
      {SampleFormat::kS24, Frame({0x00, 0x00, 0x40}, {0x00, 0x00, 0xe0}), 0.5f, -0.25f, 0},
      {SampleFormat::kS24, Frame({0x00, 0x00, 0x80}, {0x01, 0x00, 0x00}), -1.0f, 1 / 8388608.0f, 1},
      {SampleFormat::kS32, Frame({0, 0, 0, 0x40}, {0xff, 0xff, 0xff, 0x7f}), 0.5f, 1.0f, 1},
      {SampleFormat::kF32, Frame(F32(0.25f), F32(-1.0f)), 0.25f, -1.0f, 1},
      {SampleFormat::kF32, Frame(F32(NAN), F32(0.5f)), 0.0f, 0.5f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "format " << iqtone::measure::SampleFormatName(c.format) << " left " << c.left);
    for (bool swap : {false, true}) {
      // Each pass needs a new block, since the checks expect one sample and the counts of this
      // frame alone.
      IqBlock block;
      AppendFrames(c.frame.data(), 1, c.format, swap, block);
      ASSERT_EQ(block.iq.size(), 1u);
      // The complex sample is right + j left.
      EXPECT_FLOAT_EQ(block.iq[0].real(), swap ? c.left : c.right);
      EXPECT_FLOAT_EQ(block.iq[0].imag(), swap ? c.right : c.left);
      // The clip count and the peak magnitude take both channels together, so they must not change
      // with the swap.
      EXPECT_EQ(block.clipped, c.clipped);
      EXPECT_FLOAT_EQ(static_cast<float>(block.peak),
                      std::max(std::fabs(c.left), std::fabs(c.right)));
    }
  }
}

// Goes through the names without spelling them out, so a renamed format still passes as long as
// both functions agree. An unknown name must give an empty result.
TEST(MeasureIqBlock, FormatNamesRoundTrip) {
  for (auto f : {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kS32, SampleFormat::kF32}) {
    EXPECT_EQ(iqtone::measure::ParseSampleFormat(iqtone::measure::SampleFormatName(f)), f);
  }
  EXPECT_FALSE(iqtone::measure::ParseSampleFormat("s8").has_value());
}

// Sines on the left, cosines on the right is a positive frequency; swapped it is negative.
TEST(MeasureIqBlock, LeftSinesRightCosinesIsAPositiveFrequency) {
  measuretest::GenSignal s;
  s.rate = 48000;
  s.format = SampleFormat::kS16;
  s.frames = 48000;
  s.tones = {{1500.0L, -6, 0}};
  const auto bytes = measuretest::Generate(s);
  iqtone::measure::Analyzer analyzer({.rate = 48000});
  // With a the phase, the sample is cos a + j sin a, which turns forwards. Swapping the channels
  // gives sin a + j cos a, which is j times the conjugate and turns backwards, so the same bytes
  // read as -1500 Hz.
  for (bool swap : {false, true}) {
    const auto r = analyzer.Analyze(bytes.data(), 48000, s.format, swap);
    ASSERT_EQ(r.tones.size(), 1u);
    EXPECT_NEAR(r.tones[0].freqHz, swap ? -1500.0 : 1500.0, 0.01);
  }
}

}  // namespace
