// Rendering and measuring helpers for the precise synthesizer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "dsp/precise.h"

namespace precisetest {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;

// One tone on, the second off, nothing trimmed.
inline PreciseSettings OneTone(std::int32_t rate, double f, double dbfs,
                               SampleFormat format = SampleFormat::kS32) {
  PreciseSettings s;
  s.rate = rate;
  s.format = format;
  s.tone1.freqHz = f;
  s.tone1.levelDbfs = dbfs;
  s.tone2.on = false;
  return s;
}

// Decoded frames in steps of the format (f32: in full-scale units).
struct Frames {
  std::vector<double> left;
  std::vector<double> right;
  std::size_t size() const { return left.size(); }
};

inline double DecodeSample(const std::uint8_t* p, SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case SampleFormat::kS24: {
      const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
      // Sign from bit 23.
      return static_cast<double>(static_cast<std::int32_t>(u << 8) >> 8);
    }
    case SampleFormat::kS32: {
      const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
                              (static_cast<std::uint32_t>(p[3]) << 24);
      return static_cast<std::int32_t>(u);
    }
    case SampleFormat::kF32: {
      const std::uint32_t u = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
                              (static_cast<std::uint32_t>(p[3]) << 24);
      float v;
      std::memcpy(&v, &u, 4);
      return v;
    }
  }
  return 0.0;
}

// The largest positive code (f32: 1.0): where a 0 dBFS sine peaks.
inline double FullScale(SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return 32767.0;
    case SampleFormat::kS24:
      return 8388607.0;
    case SampleFormat::kS32:
      return 2147483647.0;
    case SampleFormat::kF32:
      return 1.0;
  }
  return 1.0;
}

inline void Append(Frames& out, const std::vector<std::uint8_t>& bytes, std::size_t frames,
                   SampleFormat f) {
  const int b = iqtone::dsp::BytesPerSample(f);
  for (std::size_t i = 0; i < frames; ++i) {
    out.left.push_back(DecodeSample(bytes.data() + 2 * b * i, f));
    out.right.push_back(DecodeSample(bytes.data() + 2 * b * i + b, f));
  }
}

// Fills `frames` frames in buffers of `chunk` frames and decodes them.
inline Frames RenderFrames(PreciseSynth& synth, std::size_t frames, std::size_t chunk = 4800) {
  const SampleFormat f = synth.Settings().format;
  Frames out;
  std::vector<std::uint8_t> buf(chunk * static_cast<std::size_t>(synth.BytesPerFrame()));
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(chunk, frames - done);
    synth.Fill(buf.data(), n);
    Append(out, buf, n, f);
    done += n;
  }
  return out;
}

inline std::vector<std::uint8_t> RunBytes(PreciseSynth& synth, std::size_t frames) {
  std::vector<std::uint8_t> buf(frames * static_cast<std::size_t>(synth.BytesPerFrame()));
  synth.Fill(buf.data(), frames);
  return buf;
}

// Hann-weighted correlation of x[begin, begin+n) with exp(-i 2 pi f m / rate), m counted from 0
// of the stream, scaled so that a cosine of peak A and phase a gives (A/2) e^(i a).
inline std::complex<double> RealToneAt(const std::vector<double>& x, double f, double rate,
                                       std::size_t begin, std::size_t n) {
  std::complex<long double> acc = 0.0L;
  long double wsum = 0.0L;
  const long double w = 2.0L * std::numbers::pi_v<long double> * f / rate;
  for (std::size_t k = 0; k < n; ++k) {
    const long double hann = 0.5L - 0.5L * std::cos(2.0L * std::numbers::pi_v<long double> * k / n);
    const long double m = static_cast<long double>(begin + k);
    acc += hann * static_cast<long double>(x[begin + k]) *
           std::complex<long double>(std::cos(w * m), -std::sin(w * m));
    wsum += hann;
  }
  return std::complex<double>(static_cast<double>(acc.real() / wsum),
                              static_cast<double>(acc.imag() / wsum));
}

// The same for the complex signal right + i left, scaled so e^(i (w m + a)) of peak A gives
// A e^(i a). Element 0 of s is frame `offset` of the stream.
inline std::complex<double> ComplexToneAt(const Frames& s, double f, double rate, std::size_t begin,
                                          std::size_t n, std::size_t offset = 0) {
  std::complex<long double> acc = 0.0L;
  long double wsum = 0.0L;
  const long double w = 2.0L * std::numbers::pi_v<long double> * f / rate;
  for (std::size_t k = 0; k < n; ++k) {
    const long double hann = 0.5L - 0.5L * std::cos(2.0L * std::numbers::pi_v<long double> * k / n);
    const long double m = static_cast<long double>(offset + begin + k);
    const std::complex<long double> z(s.right[begin + k], s.left[begin + k]);
    acc += hann * z * std::complex<long double>(std::cos(w * m), -std::sin(w * m));
    wsum += hann;
  }
  return std::complex<double>(static_cast<double>(acc.real() / wsum),
                              static_cast<double>(acc.imag() / wsum));
}

inline double Wrap(double a) { return std::remainder(a, 2.0 * std::numbers::pi); }

}  // namespace precisetest
