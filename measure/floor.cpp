/*
 * Gives a format's rounding noise and the share of it one windowed component reads.
 */
#include "measure/floor.h"

#include <cmath>

#include "measure/window.h"

namespace iqtone::measure {

double ComponentNoiseGain(std::size_t n) {
  const auto& a = kWindowTerms;
  double squares = a[0] * a[0];
  // Over the block a cosine's square averages one half and the cross terms cancel.
  for (std::size_t k = 1; k < a.size(); ++k) squares += a[k] * a[k] / 2;
  return squares / (a[0] * a[0] * static_cast<double>(n));
}

double QuantizationVariance(SampleFormat format, double meanPower) {
  constexpr double kFloatRounding = 0.154 / 281474976710656.0;  // 0.154 x 2^-48
  switch (format) {
    case SampleFormat::kS16:
    case SampleFormat::kS24: {
      const double q = std::ldexp(1.0, 1 - 8 * BytesPerSample(format));
      return q * q / 6;
    }
    case SampleFormat::kS32:
    case SampleFormat::kF32:
      // Scales with the signal, so silence gives zero.
      return kFloatRounding * meanPower;
  }
  return 0;
}

}  // namespace iqtone::measure
