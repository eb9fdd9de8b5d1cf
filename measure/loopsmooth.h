// The correction a loop measurement supports, point by point: each raw point is as noisy as its
// tones' SNR makes it, and a correction copied from a noisy point puts that noise into the image
// it was meant to remove (on a clean loop it makes the image worse). So each point is replaced by
// a local fit of its neighbours, as wide as the data allow: a window grows while its estimate
// stays within the confidence intervals of every narrower one (the intersection of confidence
// intervals rule), so it stays narrow where the response turns fast and the tones are strong (an
// anti-alias filter's ripple) and grows wide where the response is flat or the points noisy.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace iqtone::measure {

struct SmoothPoint {
  std::complex<double> value;
  double sigma = 0;  // the standard deviation of value (complex: both parts together)
};

// x rising (n values), y the measured values, sigma their standard deviations (complex: both
// parts together; not finite or <= 0: the point is not used). The points outside the used ones
// hold the nearest used point's estimate. An empty result when no point is used.
std::vector<SmoothPoint> SmoothPoints(const double* x, const std::complex<double>* y,
                                      const double* sigma, std::size_t n);

}  // namespace iqtone::measure
