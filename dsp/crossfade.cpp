/*
 * Blends two interleaved stereo streams of raw sample bytes: each sample of both is decoded to a
 * double in the format's own units, weighted, and encoded back over the first stream in place.
 */
#include "dsp/crossfade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace iqtone::dsp {

namespace {

double Decode(const std::uint8_t* p, SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return static_cast<std::int16_t>(p[0] | (p[1] << 8));
    case SampleFormat::kS24: {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Bit 23 is the sign: bytes FF FF FF read as 16777215, and subtracting 16777216 gives -1.
      if (v & 0x800000) v -= 0x1000000;
      return v;
    }
    case SampleFormat::kS32: {
      // The top byte is widened first, since shifting it as an int could reach the sign bit.
      std::uint32_t u =
          p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      return static_cast<std::int32_t>(u);
    }
    case SampleFormat::kF32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  return 0;
}

void Encode(double v, std::uint8_t* p, SampleFormat f) {
  // Clamping first holds a sum past the format's limits there, instead of letting it wrap when cut
  // to bytes.
  auto integer = [&](double lo, double hi, int bytes) {
    const auto x = static_cast<std::int64_t>(std::llround(std::clamp(v, lo, hi)));
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  switch (f) {
    case SampleFormat::kS16:
      integer(-32768.0, 32767.0, 2);
      break;
    case SampleFormat::kS24:
      integer(-8388608.0, 8388607.0, 3);
      break;
    case SampleFormat::kS32:
      integer(-2147483648.0, 2147483647.0, 4);
      break;
    case SampleFormat::kF32: {
      const float x = static_cast<float>(std::clamp(v, -1.0, 1.0));
      std::memcpy(p, &x, 4);
      break;
    }
  }
}

}  // namespace

void Crossfade(std::uint8_t* into, const std::uint8_t* old, std::size_t frames, std::size_t done,
               std::size_t total, SampleFormat format) {
  const std::size_t bps = static_cast<std::size_t>(BytesPerSample(format));
  for (std::size_t i = 0; i < frames; ++i) {
    // The + 1 on both sides keeps w strictly between 0 and 1: a total of 3 gives about 0.15, 0.5
    // and 0.85.
    const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(done + i + 1) /
                                          static_cast<double>(total + 1));
    for (std::size_t c = 0; c < 2; ++c) {
      std::uint8_t* p = into + (2 * i + c) * bps;
      const double v = (1.0 - w) * Decode(old + (2 * i + c) * bps, format) + w * Decode(p, format);
      Encode(v, p, format);
    }
  }
}

}  // namespace iqtone::dsp
