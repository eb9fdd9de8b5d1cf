#include "measure/window.h"

#include <cmath>
#include <numbers>

namespace iqtone::measure {

namespace {

// Sum over the n centred points u of cos(y u) (the Dirichlet kernel) and its derivative in y.
struct Kernel {
  long double d;
  long double dd;
};

Kernel DirichletAt(long double y, std::size_t n) {
  const long double nn = static_cast<long double>(n);
  if (std::fabs(y * nn) < 1e-6L) {
    const long double s2 = nn * (nn * nn - 1) / 12;  // sum of u^2
    return {nn - y * y * s2 / 2, -y * s2};
  }
  const long double s = std::sin(y / 2);
  const long double c = std::cos(y / 2);
  const long double sn = std::sin(nn * y / 2);
  const long double cn = std::cos(nn * y / 2);
  return {sn / s, (nn / 2 * cn * s - sn * c / 2) / (s * s)};
}

}  // namespace

WindowResponse ResponseAt(long double x, std::size_t n) {
  const long double beta = 2 * std::numbers::pi_v<long double> / static_cast<long double>(n);
  WindowResponse r;
  for (std::size_t k = 0; k < kWindowTerms.size(); ++k) {
    const long double a = kWindowTerms[k];
    if (k == 0) {
      const Kernel d = DirichletAt(x, n);
      r.w += a * d.d;
      r.v -= a * d.dd;
      continue;
    }
    const Kernel up = DirichletAt(x + static_cast<long double>(k) * beta, n);
    const Kernel down = DirichletAt(x - static_cast<long double>(k) * beta, n);
    r.w += a / 2 * (up.d + down.d);
    r.v -= a / 2 * (up.dd + down.dd);
  }
  return r;
}

long double OffsetForRatio(long double ratio, std::size_t n) {
  // V / W rises steadily across the main lobe; halving the bracket is slow but cannot fail.
  const long double beta = 2 * std::numbers::pi_v<long double> / static_cast<long double>(n);
  long double lo = -(kMainLobeBins - 0.5L) * beta;
  long double hi = (kMainLobeBins - 0.5L) * beta;
  for (int i = 0; i < 80 && hi - lo > 0; ++i) {
    const long double mid = (lo + hi) / 2;
    const WindowResponse r = ResponseAt(mid, n);
    if (r.v / r.w < ratio) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}

void FillWindow(double* w, double* wu, std::size_t n) {
  const long double centre = (static_cast<long double>(n) - 1) / 2;
  const long double beta = 2 * std::numbers::pi_v<long double> / static_cast<long double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const long double u = static_cast<long double>(i) - centre;
    long double sum = 0;
    for (std::size_t k = 0; k < kWindowTerms.size(); ++k) {
      sum += kWindowTerms[k] * std::cos(static_cast<long double>(k) * beta * u);
    }
    w[i] = static_cast<double>(sum);
    if (wu != nullptr) wu[i] = static_cast<double>(sum * u);
  }
}

}  // namespace iqtone::measure
