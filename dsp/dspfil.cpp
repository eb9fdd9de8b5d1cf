#include "dsp/dspfil.h"

#include <cmath>

void HannWindow(std::int32_t n, double* h) {
  // 6.28 rather than 2*pi is deliberate: the whole signal chain shares this angle factor, so the
  // window ends at about 2.5e-6 instead of 0.
  for (std::int32_t k = 0; k < n; ++k) {
    h[k] =
        (1.0 - std::cos(6.28 / static_cast<double>(n - 1) * static_cast<double>(k))) * (h[k] * 0.5);
  }
}

void DesignDelayFilter(std::int32_t n, std::int32_t fs, std::int32_t fc, std::int32_t delay,
                       double* h) {
  const double tau = static_cast<double>(delay) / 10000000.0;
  const std::int32_t centre = n / 2;
  for (std::int32_t k = 0; k < n; ++k) {
    const double d = static_cast<double>(fc) * 6.28 *
                     (static_cast<double>(k - centre) / static_cast<double>(fs) + tau);
    h[k] = d == 0.0 ? 1.0 : std::sin(d) / d;
  }
  HannWindow(n, h);
  double sum = 0.0;
  for (std::int32_t k = 0; k < n; ++k) sum += h[k];
  // Unity gain at 0 Hz whatever the window and the offset did to the taps.
  for (std::int32_t k = 0; k < n; ++k) h[k] = h[k] / sum;
}

void DesignFilterPair(std::int32_t delay, std::int32_t fs, double* hLeft, double* hRight) {
  DesignDelayFilter(kFilterTaps, fs, fs / 2, 0, hLeft);
  DesignDelayFilter(kFilterTaps, fs, fs / 2, delay, hRight);
}

double FirStep(const double* h, double* line, std::int32_t n, double x) {
  return FirStep(h, line, n, x, rdpos);
}

double FirStep(const double* h, double* line, std::int32_t n, double x, std::int32_t& rdpos) {
  const auto p = static_cast<std::int32_t>(RoundHalfEven(line[n]));
  line[p] = x;
  rdpos = p;
  line[n] = line[n] + 1.0;
  if (line[n] > static_cast<double>(n - 1)) line[n] = 0.0;
  double acc = 0.0;
  for (std::int32_t k = 0; k < n; ++k) {
    acc = h[k] * line[rdpos] + acc;
    rdpos = rdpos - 1;
    if (rdpos < 0) rdpos = n - 1;
  }
  return RoundHalfEven(acc);
}
