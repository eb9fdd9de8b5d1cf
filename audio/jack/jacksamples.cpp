/*
 * Converts one channel at a time between interleaved samples and floats. Both public functions
 * step through the frames by a stride of one whole frame and hand each sample to Decode or Encode,
 * which share the scales below; integer results also pass through Quantize, which limits them.
 */
#include "audio/jack/jacksamples.h"

#include <cmath>
#include <cstring>

namespace iqtone::audio::jack {

namespace {

// Full scale of each integer encoding: a sample s stands for s / scale.
constexpr float kScale8 = 128.0F;
constexpr float kScale16 = 32768.0F;
constexpr float kScale24 = 8388608.0F;
constexpr double kScale32 = 2147483648.0;

float Decode(const std::uint8_t* s, Encoding encoding) noexcept {
  switch (encoding) {
    case Encoding::kU8:
      // Unsigned bytes have their zero at 128: 0 gives -1, 128 gives 0 and 255 gives 127/128.
      return (static_cast<float>(s[0]) - 128.0F) / kScale8;
    case Encoding::kS16: {
      std::int16_t v;
      std::memcpy(&v, s, sizeof v);
      return static_cast<float>(v) / kScale16;
    }
    case Encoding::kS24: {
      // Little-endian, sign in the top bit of the third byte.
      const std::uint32_t u = s[0] | (s[1] << 8) | (static_cast<std::uint32_t>(s[2]) << 16);
      // Moving the sample to the top of the word and back copies its sign bit down: 0x800000
      // becomes -8388608, which decodes to -1.
      const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;
      return static_cast<float>(v) / kScale24;
    }
    case Encoding::kS32: {
      std::int32_t v;
      std::memcpy(&v, s, sizeof v);
      // The float rounds to 24 bits, so 2147483647 comes out as exactly 1; Quantize brings that
      // back to the top step.
      return static_cast<float>(static_cast<double>(v) / kScale32);
    }
    case Encoding::kF32: {
      float v;
      std::memcpy(&v, s, sizeof v);
      return v;
    }
  }
  return 0.0F;
}

// The integer nearest to f * scale, held within [-scale, scale - 1].
std::int64_t Quantize(float f, double scale) noexcept {
  const double v = std::nearbyint(static_cast<double>(f) * scale);
  // Both limits come before the cast, because converting a double outside the integer's range is
  // undefined. At 16 bits, 1.0 gives 32768 and is held at 32767.
  if (!(v > -scale)) return static_cast<std::int64_t>(-scale);  // NaN included
  if (v > scale - 1) return static_cast<std::int64_t>(scale - 1);
  return static_cast<std::int64_t>(v);
}

void Encode(float f, Encoding encoding, std::uint8_t* d) noexcept {
  switch (encoding) {
    case Encoding::kU8:
      d[0] = static_cast<std::uint8_t>(Quantize(f, kScale8) + 128);
      return;
    case Encoding::kS16: {
      const auto v = static_cast<std::int16_t>(Quantize(f, kScale16));
      std::memcpy(d, &v, sizeof v);
      return;
    }
    case Encoding::kS24: {
      // The cast wraps negative values modulo 2^32, so the low three bytes are the two's
      // complement sample: -1 is stored as FF FF FF.
      const auto v = static_cast<std::uint32_t>(Quantize(f, kScale24));
      d[0] = static_cast<std::uint8_t>(v);
      d[1] = static_cast<std::uint8_t>(v >> 8);
      d[2] = static_cast<std::uint8_t>(v >> 16);
      return;
    }
    case Encoding::kS32: {
      const auto v = static_cast<std::int32_t>(Quantize(f, kScale32));
      std::memcpy(d, &v, sizeof v);
      return;
    }
    case Encoding::kF32:
      // Floats pass as they are, including values beyond full scale.
      std::memcpy(d, &f, sizeof f);
      return;
  }
}

}  // namespace

void ChannelToFloat(const std::uint8_t* in, Encoding encoding, int channels, int channel,
                    float* out, std::size_t frames) noexcept {
  const std::size_t bytes = static_cast<std::size_t>(BytesPerSample(encoding));
  const std::size_t stride = bytes * static_cast<std::size_t>(channels);
  const std::uint8_t* s = in + bytes * static_cast<std::size_t>(channel);
  for (std::size_t i = 0; i < frames; ++i, s += stride) out[i] = Decode(s, encoding);
}

void FloatToChannel(const float* in, Encoding encoding, int channels, int channel,
                    std::uint8_t* out, std::size_t frames) noexcept {
  const std::size_t bytes = static_cast<std::size_t>(BytesPerSample(encoding));
  const std::size_t stride = bytes * static_cast<std::size_t>(channels);
  std::uint8_t* d = out + bytes * static_cast<std::size_t>(channel);
  for (std::size_t i = 0; i < frames; ++i, d += stride) Encode(in[i], encoding, d);
}

}  // namespace iqtone::audio::jack
