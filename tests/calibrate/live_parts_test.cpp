// The pieces of the live calibration that need no sound server: the player's hand-over of clips,
// the samples written for the devices, and the check clip's sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopcal/clips.h"
#include "loopcal/player.h"
#include "measure/checktones.h"
#include "measure/iq_block.h"
#include "measure/loopstimulus.h"

namespace {

using iqtone::calibrate::CheckClip;
using iqtone::calibrate::EncodeFrames;
using iqtone::calibrate::kCheckSections;
using iqtone::calibrate::Player;
using iqtone::dsp::SampleFormat;

// Pulls in stretches of odd sizes: each clip whole and in order, silence around them, and the
// counts that place them.
TEST(LivePlayer, PlaysEachClipOnceBetweenSilence) {
  constexpr int kFrameBytes = 4;
  Player player(kFrameBytes);
  std::vector<std::uint8_t> clip(kFrameBytes * 1000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::uint8_t>(1 + i % 250);
  std::vector<std::uint8_t> heard;
  const auto pull = [&](std::size_t frames) {
    std::vector<std::uint8_t> out(frames * kFrameBytes, 0xAA);
    EXPECT_EQ(player.pull(out.data(), frames), frames);
    heard.insert(heard.end(), out.begin(), out.end());
  };
  pull(37);
  EXPECT_TRUE(player.Finished());
  player.Play(&clip);
  EXPECT_FALSE(player.Finished());
  for (int i = 0; i < 10; ++i) pull(113);
  EXPECT_TRUE(player.Finished());
  EXPECT_EQ(player.ClipStart(), 37u);
  EXPECT_EQ(player.Pulled(), 37u + 1130u);
  player.Play(&clip);
  pull(2000);
  EXPECT_EQ(player.ClipStart(), 1167u);
  EXPECT_TRUE(player.Finished());

  const std::vector<std::uint8_t> silence37(37 * kFrameBytes, 0);
  ASSERT_EQ(heard.size(), (37u + 1130u + 2000u) * kFrameBytes);
  EXPECT_TRUE(std::equal(silence37.begin(), silence37.end(), heard.begin()));
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), heard.begin() + 37 * kFrameBytes));
  for (std::size_t i = (37 + 1000) * kFrameBytes; i < 1167 * kFrameBytes; ++i)
    ASSERT_EQ(heard[i], 0) << i;
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), heard.begin() + 1167 * kFrameBytes));
  for (std::size_t i = (1167 + 1000) * kFrameBytes; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0);
}

// Known values in each format, read back by the measurement's own reader, and full scale held.
TEST(LiveClips, EncodesEveryFormatAsTheReaderReadsIt) {
  const std::vector<double> samples = {0.0, 0.5, -0.25, 0.999, 1.7, -3.0};
  struct Case {
    SampleFormat format;
    double step;  // one code
  };
  for (const Case c :
       {Case{SampleFormat::kS16, 1.0 / 32767}, Case{SampleFormat::kS24, 1.0 / 8388607},
        Case{SampleFormat::kS32, 1.0 / 2147483647.0}, Case{SampleFormat::kF32, 1e-7}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::vector<std::uint8_t> bytes = EncodeFrames(samples, c.format);
    ASSERT_EQ(bytes.size(),
              samples.size() * static_cast<std::size_t>(iqtone::dsp::BytesPerSample(c.format)));
    iqtone::measure::IqBlock block;
    iqtone::measure::AppendFrames(bytes.data(), samples.size() / 2, c.format, false, block);
    ASSERT_EQ(block.iq.size(), samples.size() / 2);
    for (std::size_t i = 0; i < block.iq.size(); ++i) {
      const double left = std::clamp(samples[2 * i], -1.0, 1.0);
      const double right = std::clamp(samples[2 * i + 1], -1.0, 1.0);
      // The reader scales by a power of two where full scale is one code less, and keeps floats.
      EXPECT_NEAR(block.iq[i].imag(), left, c.step * (1 + std::abs(left)) + 1e-7);
      EXPECT_NEAR(block.iq[i].real(), right, c.step * (1 + std::abs(right)) + 1e-7);
    }
  }
}

// Four sections: the tones on the side each names, their images deep without the correction
// (the synthesizer is exact), and a correction that is a plain gain on the right channel opens
// the image only in the corrected sections.
TEST(LiveClips, CheckClipHoldsItsFourSections) {
  constexpr std::int32_t rate = 48000;
  const std::vector<double> freqs =
      iqtone::measure::CheckFrequencies(iqtone::measure::PlanLoopStimulus(rate));
  const auto section = static_cast<std::size_t>(0.5 * rate);
  struct Gain final : iqtone::dsp::RightChannelCorrection {
    std::complex<double> At(double) const override { return {1.1, 0.0}; }
  };
  const auto gain = std::make_shared<const Gain>();
  const std::vector<std::uint8_t> clip = CheckClip(rate, SampleFormat::kF32, freqs, gain, section);
  ASSERT_EQ(clip.size(), kCheckSections.size() * section * 8);
  iqtone::measure::IqBlock block;
  iqtone::measure::AppendFrames(clip.data(), clip.size() / 8, SampleFormat::kF32, false, block);
  const std::size_t n = section / 2;
  for (std::size_t j = 0; j < kCheckSections.size(); ++j) {
    SCOPED_TRACE(j);
    std::vector<double> level;
    const std::vector<double> images =
        iqtone::measure::CheckImagesDbc(block.iq.data() + j * section + section / 4, n, rate, freqs,
                                        kCheckSections[j].sign, 0.0, &level);
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      // A gain of 1.1 on one channel leaves an image of (1.1 - 1) / (1.1 + 1): -26.4 dBc.
      if (kCheckSections[j].corrected) {
        EXPECT_NEAR(images[i], 20 * std::log10(0.1 / 2.1), 0.05);
      } else {
        EXPECT_LT(images[i], -120.0);
        EXPECT_NEAR(level[i], -36.0, 0.01);
      }
    }
  }
}

}  // namespace
