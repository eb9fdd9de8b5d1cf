#include "measure/loopsmooth.h"

#include <algorithm>
#include <cmath>

namespace iqtone::measure {

namespace {

// How many standard deviations each window's interval spans either way: wide enough that noise
// alone seldom ends the growth, narrow enough that a turn of the response does.
constexpr double kGamma = 3.0;
// A window's slope is kept when it stands this many standard deviations (complex: both parts
// together) away from none.
constexpr double kSlopeSignificance = 2.0;
// The half-widths tried, in points either side, growing by about 1.4 each.
constexpr std::size_t kHalfWidths[] = {0, 1, 2, 3, 4, 6, 8, 11, 16, 23, 32, 45, 64, 90, 128, 181};

bool Used(double sigma) { return std::isfinite(sigma) && sigma > 0.0; }

struct LocalFit {
  bool ok = false;
  std::complex<double> value;
  double var = 0;        // formal, from the points' own variances
  double inflation = 1;  // how far the points scatter beyond them about the line
};

// The weighted straight line through the used points lo..hi, read at x[i].
LocalFit FitLine(const double* x, const std::complex<double>* y, const double* sigma,
                 std::size_t lo, std::size_t hi, std::size_t i) {
  double s0 = 0, s1 = 0, s2 = 0;
  std::complex<double> y0 = 0, y1 = 0;
  std::size_t m = 0;
  for (std::size_t j = lo; j <= hi; ++j) {
    if (!Used(sigma[j])) continue;
    const double w = 1.0 / (sigma[j] * sigma[j]), dx = x[j] - x[i];
    s0 += w;
    s1 += w * dx;
    s2 += w * dx * dx;
    y0 += w * y[j];
    y1 += w * dx * y[j];
    ++m;
  }
  LocalFit f;
  if (m == 0) return f;
  f.ok = true;
  const double det = s0 * s2 - s1 * s1;
  std::complex<double> slope = 0;
  if (m >= 2 && det > 1e-9 * s0 * s2) {
    f.value = (s2 * y0 - s1 * y1) / det;
    slope = (s0 * y1 - s1 * y0) / det;
    f.var = s2 / det;
  }
  // A slope the points do not support is noise: the mean alone is read (its variance is less
  // than the line's away from the window's centre).
  if (f.var > 0 && std::norm(slope) < kSlopeSignificance * kSlopeSignificance * s0 / det) {
    slope = 0;
    f.value = y0 / s0;
    f.var = 1.0 / s0;
  } else if (f.var == 0) {
    f.value = y0 / s0;
    f.var = 1.0 / s0;
  }
  if (m >= 6) {
    double chi2 = 0;
    for (std::size_t j = lo; j <= hi; ++j) {
      if (!Used(sigma[j])) continue;
      chi2 += std::norm(y[j] - f.value - slope * (x[j] - x[i])) / (sigma[j] * sigma[j]);
    }
    f.inflation = std::max(1.0, chi2 / static_cast<double>(m - 2));
  }
  return f;
}

// The estimate at used point i from the widest window whose interval meets all narrower ones'.
SmoothPoint AtPoint(const double* x, const std::complex<double>* y, const double* sigma,
                    std::size_t n, std::size_t i) {
  double loRe = -INFINITY, hiRe = INFINITY, loIm = -INFINITY, hiIm = INFINITY;
  LocalFit chosen;
  for (std::size_t h : kHalfWidths) {
    const std::size_t lo = i >= h ? i - h : 0, hi = std::min(n - 1, i + h);
    const LocalFit f = FitLine(x, y, sigma, lo, hi, i);
    if (!f.ok) continue;
    // Each part carries half the complex variance.
    const double r = kGamma * std::sqrt(0.5 * f.var);
    loRe = std::max(loRe, f.value.real() - r);
    hiRe = std::min(hiRe, f.value.real() + r);
    loIm = std::max(loIm, f.value.imag() - r);
    hiIm = std::min(hiIm, f.value.imag() + r);
    if (chosen.ok && (loRe > hiRe || loIm > hiIm)) break;
    chosen = f;
    if (lo == 0 && hi == n - 1) break;
  }
  return {chosen.value, std::sqrt(chosen.var * chosen.inflation)};
}

}  // namespace

std::vector<SmoothPoint> SmoothPoints(const double* x, const std::complex<double>* y,
                                      const double* sigma, std::size_t n) {
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < n; ++i)
    if (Used(sigma[i])) used.push_back(i);
  if (used.empty()) return {};
  std::vector<SmoothPoint> out(n);
  for (std::size_t i : used) out[i] = AtPoint(x, y, sigma, n, i);
  // Between used points the line through the neighbours reaches; beyond them, the end holds.
  for (std::size_t i = 0; i < n; ++i) {
    if (Used(sigma[i])) continue;
    if (i < used.front()) {
      out[i] = out[used.front()];
    } else if (i > used.back()) {
      out[i] = out[used.back()];
    } else {
      const auto next = std::upper_bound(used.begin(), used.end(), i);
      const std::size_t a = *(next - 1), b = *next;
      const double t = (x[i] - x[a]) / (x[b] - x[a]);
      // In magnitude and phase: the chord between two values that differ in phase passes
      // nearer 0 than either (a correction far smaller than its neighbours').
      const std::complex<double> va = out[a].value, vb = out[b].value;
      if (std::abs(va) > 0 && std::abs(vb) > 0) {
        out[i].value = std::polar(std::pow(std::abs(va), 1 - t) * std::pow(std::abs(vb), t),
                                  std::arg(va) + t * std::arg(vb / va));
      } else {
        out[i].value = (1 - t) * va + t * vb;
      }
      out[i].sigma = std::max(out[a].sigma, out[b].sigma);
    }
  }
  return out;
}

}  // namespace iqtone::measure
