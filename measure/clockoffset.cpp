/*
 * Pairs each set tone with its nearest reading and fits one fractional clock error to the pairs.
 */
#include "measure/clockoffset.h"

#include <cmath>

namespace iqtone::measure {

std::optional<double> ClockOffsetPpm(const std::vector<double>& setHz,
                                     const std::vector<ToneReading>& measured) {
  double num = 0;
  double den = 0;
  for (const double f : setHz) {
    if (std::abs(f) < kClockMinHz) continue;
    const ToneReading* best = nullptr;
    for (const ToneReading& t : measured) {
      const double off = std::abs(t.freqHz - f);
      if (off <= kClockMatch * std::abs(f) + 1.0 &&
          (best == nullptr || off < std::abs(best->freqHz - f))) {
        best = &t;
      }
    }
    if (best == nullptr) continue;
    // Least squares through the origin: 1000 Hz read as 1000.1 adds 100 over 1e6, which is 100
    // ppm.
    num += f * (best->freqHz - f);
    den += f * f;
  }
  if (den <= 0) return std::nullopt;
  return num / den * 1e6;
}

}  // namespace iqtone::measure
