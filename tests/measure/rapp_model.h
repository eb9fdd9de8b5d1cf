// A memoryless amplifier of the kind transmitters have, for loops built in tests: Rapp's soft
// limiter for the gain (AM/AM) and a phase that grows with the drive and levels off (AM/PM, as
// Saleh writes it):
//   |y| = G |x| / (1 + (G |x| / Asat)^(2p))^(1 / 2p)
//   arg y = arg x + alpha |x|^2 / (1 + (|x| / beta)^2)
// The formulas alone, with nothing of the project's own code.
#pragma once

#include <cmath>
#include <complex>

namespace rapptest {

struct RappModel {
  double gain = 1.0;
  double saturation = 0.5;  // Asat, full scale 1
  double smoothness = 1.0;  // p
  double alpha = 0.0;       // radians at |x| = 1 while |x| << beta
  double beta = 1.0;

  double AmAm(double a) const {
    const double ga = gain * a;
    return ga / std::pow(1.0 + std::pow(ga / saturation, 2.0 * smoothness), 0.5 / smoothness);
  }
  double AmPm(double a) const { return alpha * a * a / (1.0 + (a / beta) * (a / beta)); }
  std::complex<double> operator()(std::complex<double> x) const {
    const double a = std::abs(x);
    if (a == 0) return 0;
    return std::polar(AmAm(a), std::arg(x) + AmPm(a));
  }
};

// The DFT of z at an exact bin: sum z e^{-j 2 pi f n / rate} / count, the complex amplitude of a
// tone of f Hz that completes whole cycles in the block.
inline std::complex<double> Bin(const std::complex<double>* z, std::size_t count, double freqHz,
                                double rate) {
  std::complex<double> sum = 0;
  const double w = -2.0 * M_PI * freqHz / rate;
  for (std::size_t i = 0; i < count; ++i) {
    sum += z[i] * std::polar(1.0, w * static_cast<double>(i));
  }
  return sum / static_cast<double>(count);
}

}  // namespace rapptest
