#include "signal_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace measuretest {

namespace {

constexpr long double kPi = std::numbers::pi_v<long double>;

long double Amplitude(long double db) { return std::pow(10.0L, db / 20); }

// The right channel's extra phase for a tone of frequency f.
long double Alpha(long double freqHz, const GenImbalance& im) {
  return im.phaseDeg * kPi / 180 + 2 * kPi * freqHz * im.skewUs * 1e-6L;
}

void Put(std::uint8_t*& p, long double x, iqtone::measure::SampleFormat format) {
  using iqtone::measure::SampleFormat;
  auto integer = [&](long double scale, long double lo, long double hi, int bytes) {
    long double v = std::nearbyint(x * scale);
    v = std::min(hi, std::max(lo, v));
    const auto i = static_cast<std::int64_t>(v);
    for (int b = 0; b < bytes; ++b) *p++ = static_cast<std::uint8_t>((i >> (8 * b)) & 0xff);
  };
  switch (format) {
    case SampleFormat::kS16:
      integer(32768.0L, -32768.0L, 32767.0L, 2);
      break;
    case SampleFormat::kS24:
      integer(8388608.0L, -8388608.0L, 8388607.0L, 3);
      break;
    case SampleFormat::kS32:
      integer(2147483648.0L, -2147483648.0L, 2147483647.0L, 4);
      break;
    case SampleFormat::kF32: {
      const float f = static_cast<float>(x);
      std::memcpy(p, &f, 4);
      p += 4;
      break;
    }
  }
}

}  // namespace

long double DbOf(long double amplitude) { return 20 * std::log10(amplitude); }

std::vector<std::uint8_t> Generate(const GenSignal& s) {
  const int bps = iqtone::measure::BytesPerSample(s.format);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(s.frames) * 2 * bps);
  std::uint8_t* p = out.data();
  struct Term {
    long double freqHz, phase, left, rightCos, rightSin;
  };
  std::vector<Term> terms;
  const long double gain = Amplitude(s.imbalance.gainDb);
  for (const GenTone& t : s.tones) {
    const long double a = Amplitude(t.levelDbfs);
    const long double alpha = Alpha(t.freqHz, s.imbalance);
    // g a cos(psi + alpha) = g a cos(alpha) cos(psi) - g a sin(alpha) sin(psi)
    terms.push_back(
        {t.freqHz, t.phaseRad, a, gain * a * std::cos(alpha), gain * a * std::sin(alpha)});
  }
  // Each channel carries half the noise power of the complex sample.
  const bool noisy = s.noiseDbfsPerHz > -300;
  const double sigma =
      noisy ? static_cast<double>(std::sqrt(std::pow(10.0L, s.noiseDbfsPerHz / 10) * s.rate / 2))
            : 0;
  std::mt19937_64 random(s.noiseSeed);
  std::normal_distribution<double> gauss(0.0, sigma > 0 ? sigma : 1.0);
  for (std::int64_t n = 0; n < s.frames; ++n) {
    long double left = noisy ? gauss(random) : 0;
    long double right = noisy ? gauss(random) : 0;
    for (const Term& t : terms) {
      // The cycles done so far, reduced exactly before the angle is formed.
      long double cycles = t.freqHz * static_cast<long double>(n) / s.rate;
      cycles -= std::floor(cycles);
      const long double psi = 2 * kPi * cycles + t.phase;
      const long double sn = std::sin(psi);
      const long double cs = std::cos(psi);
      left += t.left * sn;
      right += t.rightCos * cs - t.rightSin * sn;
    }
    Put(p, left, s.format);
    Put(p, right, s.format);
  }
  return out;
}

// left = A sin psi, right = g A cos(psi + alpha); as right + j left:
//   e^{j psi} A (1 + g e^{j alpha}) / 2 + e^{-j psi} A (g e^{-j alpha} - 1) / 2.
std::complex<long double> ToneAmplitude(const GenTone& t, const GenImbalance& im) {
  const long double a = Amplitude(t.levelDbfs);
  const long double g = Amplitude(im.gainDb);
  return a / 2 * (1.0L + std::polar(g, Alpha(t.freqHz, im))) * std::polar(1.0L, t.phaseRad);
}

std::complex<long double> ImageAmplitude(const GenTone& t, const GenImbalance& im) {
  const long double a = Amplitude(t.levelDbfs);
  const long double g = Amplitude(im.gainDb);
  return a / 2 * (std::polar(g, -Alpha(t.freqHz, im)) - 1.0L) * std::polar(1.0L, -t.phaseRad);
}

}  // namespace measuretest
