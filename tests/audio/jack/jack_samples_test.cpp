// The samples between a stream's encodings and JACK's float ports: what comes back unchanged,
// and what a port full of another client's floats (beyond full scale, not a number) becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/jack/jacksamples.h"

using iqtone::audio::Encoding;
using iqtone::audio::jack::ChannelToFloat;
using iqtone::audio::jack::FloatToChannel;

namespace {

// The extremes are signed and centred on zero for each encoding, unsigned 8-bit included, to match
// what Read() returns.
struct EncodingCase {
  Encoding encoding;
  std::int64_t min;  // the encoding's extremes, as integers
  std::int64_t max;
};

// Decodes one stored sample independently of the code under test. The bytes are copied out because
// a sample need not lie at an aligned address.
std::int64_t Read(const std::uint8_t* p, Encoding e) {
  switch (e) {
    case Encoding::kU8:
      // Stored 0, 128 and 255 become -128, 0 and 127.
      return static_cast<std::int64_t>(p[0]) - 128;
    case Encoding::kS16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case Encoding::kS24: {
      const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
      // Moves the sample's sign bit to the top of 32 bits and back down, which extends the sign:
      // FF FF FF becomes FFFFFF00, then -1.
      return static_cast<std::int32_t>(u << 8) >> 8;
    }
    case Encoding::kS32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case Encoding::kF32:
      break;
  }
  return 0;
}

class JackSamples : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(JackSamples, HoldsFloatsBeyondFullScaleAndNotANumberWithinTheRange) {
  const EncodingCase c = GetParam();
  const int bytes = iqtone::audio::BytesPerSample(c.encoding);
  const std::vector<float> in = {2.0F,
                                 -2.0F,
                                 1.0F,
                                 -1.0F,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 0.0F};
  // Written into the second of two channels: the first stays as it was.
  std::vector<std::uint8_t> frames(in.size() * 2 * bytes, 0x5A);
  FloatToChannel(in.data(), c.encoding, 2, 1, frames.data(), in.size());
  // Samples are interleaved, so with 3-byte samples frame 2, channel 1 starts at byte (2 * 2 + 1)
  // * 3 = 15.
  const auto at = [&](std::size_t i, int channel) {
    return Read(frames.data() + (i * 2 + channel) * bytes, c.encoding);
  };
  EXPECT_EQ(at(0, 1), c.max);
  EXPECT_EQ(at(1, 1), c.min);
  // In 16 bits +1.0 would be 32768, but the largest sample is 32767; -1.0 fits exactly as -32768.
  EXPECT_EQ(at(2, 1), c.max) << "+1.0 is one step beyond the largest sample";
  EXPECT_EQ(at(3, 1), c.min);
  // C++ leaves the conversion of such a value to an integer undefined, so the test pins one fixed
  // result.
  EXPECT_EQ(at(4, 1), c.min) << "not a number";
  EXPECT_EQ(at(5, 1), c.max);
  EXPECT_EQ(at(6, 1), 0);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(frames[i * 2 * bytes], 0x5A) << "the other channel was written at frame " << i;
  }
}

// Sends integers through ChannelToFloat() and back through FloatToChannel() as a single channel;
// any scaling or rounding that differs between the two directions shows as a changed sample.
TEST_P(JackSamples, EverySampleComesBackFromAFloatUnchanged) {
  const EncodingCase c = GetParam();
  // For example, 16777217 has no exact float and would come back as 16777216.
  if (c.encoding == Encoding::kS32) GTEST_SKIP() << "a float keeps 24 of its 32 bits";
  const int bytes = iqtone::audio::BytesPerSample(c.encoding);
  // The extremes, the steps next to zero, and a spread between.
  std::vector<std::int64_t> values = {c.min, c.min + 1, -1, 0, 1, c.max - 1, c.max};
  // Gives about a thousand values for the wide encodings: a step of 65 for 16 bits, 16827 for 24.
  // For 8 bits the division yields 0, and the minimum of 1 keeps the loop moving.
  const std::int64_t step = std::max<std::int64_t>(1, (c.max - c.min) / 997);
  for (std::int64_t v = c.min; v < c.max; v += step) values.push_back(v);
  std::vector<std::uint8_t> frames(values.size() * bytes);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t stored = c.encoding == Encoding::kU8 ? values[i] + 128 : values[i];
    // Copies the low bytes of the 64-bit value, which come first on a little-endian machine; -1 in
    // 24 bits is stored as FF FF FF.
    std::memcpy(frames.data() + i * bytes, &stored, static_cast<std::size_t>(bytes));
  }
  std::vector<float> floats(values.size());
  ChannelToFloat(frames.data(), c.encoding, 1, 0, floats.data(), values.size());
  std::vector<std::uint8_t> back(frames.size());
  FloatToChannel(floats.data(), c.encoding, 1, 0, back.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(Read(back.data() + i * bytes, c.encoding), values[i]) << "sample " << i;
    // The bound rounds to the next float above 1.0, so the strict comparison still admits -1.0,
    // the smallest sample.
    EXPECT_LT(std::fabs(floats[i]), 1.0F + 1e-7F);
  }
}

// The 32-bit case runs in the range test alone, as the round trip skips it. Floats are left out,
// since Read() does not decode them.
INSTANTIATE_TEST_SUITE_P(Encodings, JackSamples,
                         ::testing::Values(EncodingCase{Encoding::kU8, -128, 127},
                                           EncodingCase{Encoding::kS16, -32768, 32767},
                                           EncodingCase{Encoding::kS24, -8388608, 8388607},
                                           EncodingCase{Encoding::kS32, -2147483648LL,
                                                        2147483647LL}));

}  // namespace
