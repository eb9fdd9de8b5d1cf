/*
 * Computes the window's samples and its response to a tone off the analysis frequency, and turns a
 * measured V / W ratio back into that offset. The exact path builds W and V from shifted Dirichlet
 * kernels and inverts their ratio by iteration. WindowTable samples the exact response once, in
 * its constructor, and afterwards only interpolates. FillWindow and ResponseAt must keep the same
 * terms, centring and cosine spacing, or the corrections no longer fit the sums.
 */
#include "measure/window.h"

#include <algorithm>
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
  // At y = 0 the closed form below is 0 / 0, and close to it the derivative loses its digits, so
  // the first terms of the series stand in. ResponseAt gets here whenever x falls on a shifted
  // term's centre.
  if (std::fabs(y * nn) < 1e-6L) {
    // For n = 4 the points are -1.5, -0.5, 0.5 and 1.5, and both the sum of squares and 4 * 15 /
    // 12 give 5.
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

// Each cosine term splits into two kernels shifted by k bins either way, with half the weight
// each; the constant term has just one. V is minus the derivative of W in x, which is why the
// derivatives are subtracted.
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
  // V / W rises steadily across the main lobe. Newton steps from the small-offset slope,
  // kept inside a shrinking bracket (halving it when a step would leave it).
  const long double beta = 2 * std::numbers::pi_v<long double> / static_cast<long double>(n);
  // W falls to zero 7 bins out, where V / W has no finite value, so the search stops half a bin
  // short. A ratio beyond the bracket's reach ends up at its nearer end.
  long double lo = -(kMainLobeBins - 0.5L) * beta;
  long double hi = (kMainLobeBins - 0.5L) * beta;
  const long double h = 1e-4L * beta;
  auto g = [&](long double x) {
    const WindowResponse r = ResponseAt(x, n);
    return r.v / r.w - ratio;
  };
  // The wanted ratio cancels in this difference, leaving the slope of V / W at zero offset.
  const long double slope0 = (g(h) - g(-h)) / (2 * h);
  long double x = std::clamp(ratio / slope0, lo, hi);
  for (int i = 0; i < 100; ++i) {
    const long double gx = g(x);
    if (gx == 0) return x;
    // g rises with x, so a negative value puts the root above x and a positive one below.
    if (gx < 0) {
      lo = x;
    } else {
      hi = x;
    }
    const long double slope = (g(x + h) - g(x - h)) / (2 * h);
    long double next = slope > 0 ? x - gx / slope : (lo + hi) / 2;
    // Written as a negation so that a NaN step also falls back to the midpoint.
    if (!(next > lo && next < hi)) next = (lo + hi) / 2;
    if (std::fabs(next - x) <= 1e-13L * beta) return next;
    x = next;
  }
  return x;
}

namespace {
constexpr int kTableHalf = 512;  // entries each side of 0
}  // namespace

// The table has 1025 entries, with offset 0 at index 512 and 2.5 / 512 of a bin between
// neighbours.
WindowTable::WindowTable(std::size_t n)
    : n_(n),
      step_(2 * std::numbers::pi * kTableBins / static_cast<double>(n) / kTableHalf),
      ratio_(2 * kTableHalf + 1),
      response_(2 * kTableHalf + 1) {
  // W is even and V odd: tabulate one side and mirror it.
  for (int i = 0; i <= kTableHalf; ++i) {
    // The qualified name is needed: inside the class, the one-argument member hides the free
    // function.
    const WindowResponse r = iqtone::measure::ResponseAt(static_cast<long double>(i) * step_, n);
    const double g = i == 0 ? 0.0 : static_cast<double>(r.v / r.w);
    ratio_[kTableHalf + i] = g;
    ratio_[kTableHalf - i] = -g;
    response_[kTableHalf + i] = response_[kTableHalf - i] = static_cast<double>(r.w);
  }
}

double WindowTable::OffsetForRatio(double ratio) const {
  if (ratio <= ratio_.front()) return -kTableHalf * step_;
  if (ratio >= ratio_.back()) return kTableHalf * step_;
  // The two returns above keep hi between 1 and the last index, and the entries either side of
  // ratio differ, so the division is sound. A ratio halfway between entries 512 and 513 gives t =
  // 0.5 and an offset of half a step.
  const auto hi = static_cast<std::size_t>(std::upper_bound(ratio_.begin(), ratio_.end(), ratio) -
                                           ratio_.begin());
  const std::size_t lo = hi - 1;
  const double t = (ratio - ratio_[lo]) / (ratio_[hi] - ratio_[lo]);
  return (static_cast<double>(lo) - kTableHalf + t) * step_;
}

double WindowTable::ResponseAt(double x) const {
  // Three-point interpolation around the nearest entry: W is smooth, and flat at the top.
  const double at = std::clamp(x / step_, -1.0 * kTableHalf, 1.0 * kTableHalf) + kTableHalf;
  // Kept one entry away from each end so that both neighbours exist. At the table's edge t becomes
  // 1 or -1, and the parabola then gives the end entry itself.
  const auto i =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(at)), 1, response_.size() - 2);
  const double t = at - static_cast<double>(i);
  const double before = response_[i - 1];
  const double mid = response_[i];
  const double after = response_[i + 1];
  return mid + t * (after - before) / 2 + t * t * (after - 2 * mid + before) / 2;
}

// For even n the centre lies between two samples, so u takes half-integer values. The cosines
// repeat over n samples, not n - 1, as the closed form in ResponseAt requires.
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
    // A null wu skips the weighted window; otherwise the product is taken before rounding to
    // double.
    if (wu != nullptr) wu[i] = static_cast<double>(sum * u);
  }
}

}  // namespace iqtone::measure
