#include "render/wav.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using iqtone::render::kMaxWavFrames;
using iqtone::render::MakeWavHeader;

std::string HeaderBytes(std::int64_t frames) {
  const auto h = MakeWavHeader(frames);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

TEST(RenderWav, HeaderDescribesStereo16BitPcmAt48kAndItsData) {
  for (std::int64_t frames : {0, 1, 5500, 12345}) {
    SCOPED_TRACE(frames);
    std::string data(static_cast<std::size_t>(frames * 4), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    rendertest::Wav wav;
    ASSERT_EQ(rendertest::ParseWav(HeaderBytes(frames) + data, wav), "");
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.blockAlign, wav.channels * wav.bits / 8);
    EXPECT_EQ(wav.byteRate, wav.rate * wav.blockAlign);
    EXPECT_EQ(wav.data, data);
  }
}

TEST(RenderWav, LongestFileStillFitsTheRiffSizeField) {
  // The reader checks sizes against the file; here only the header exists, so read the fields.
  const std::string h = HeaderBytes(kMaxWavFrames);
  auto u32 = [&h](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(h[at + i]);
    return v;
  };
  const std::uint64_t dataBytes = u32(40);
  EXPECT_EQ(dataBytes, static_cast<std::uint64_t>(kMaxWavFrames) * 4);
  EXPECT_EQ(u32(4), dataBytes + 36);
  // One more frame would no longer fit 32 bits: the limit is the largest that does.
  EXPECT_GT(static_cast<std::uint64_t>(kMaxWavFrames + 1) * 4 + 36, 0xFFFFFFFFull);
}

}  // namespace
