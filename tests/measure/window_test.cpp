// The closed forms of the window's response against plain sums over the samples.
#include "measure/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using iqtone::measure::FillWindow;
using iqtone::measure::OffsetForRatio;
using iqtone::measure::ResponseAt;

TEST(MeasureWindow, ClosedFormsMatchTheSumsAndTheOffsetComesBack) {
  struct Case {
    std::size_t n;
    double bins;  // offset in bins of the window's length
  };
  for (const Case c :
       {Case{4096, 0.0}, Case{4096, 0.37}, Case{4097, -2.5}, Case{65536, 5.9}, Case{1000, 1e-7}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " bins " << c.bins);
    std::vector<double> w(c.n);
    std::vector<double> wu(c.n);
    FillWindow(w.data(), wu.data(), c.n);
    // Radians per sample: n = 4096 and 0.37 bins give 2π · 0.37 / 4096, about 5.68e-4.
    const long double x = 2 * std::numbers::pi_v<long double> * c.bins / c.n;
    long double sw = 0;
    long double sv = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      // Positions count from the block's middle, the origin the closed forms are compared at:
      // whole numbers for odd n (-2048 to 2048 for 4097), halves for even n (-2047.5 to 2047.5 for
      // 4096).
      const long double u = static_cast<long double>(i) - (c.n - 1) / 2.0L;
      sw += w[i] * std::cos(x * u);
      sv += wu[i] * std::sin(x * u);
    }
    const auto r = ResponseAt(x, c.n);
    EXPECT_NEAR(static_cast<double>(r.w / sw), 1.0, 1e-12);
    // At 0 bins every sine is zero and so is sv, which rules out a ratio; the tolerance is
    // absolute instead, scaled by sw times the length.
    EXPECT_NEAR(static_cast<double>(r.v), static_cast<double>(sv),
                1e-12 * static_cast<double>(std::fabs(sw) * c.n));
    // x is the divisor below, so the zero offset has to be left out.
    if (c.bins != 0) {
      EXPECT_NEAR(static_cast<double>(OffsetForRatio(r.v / r.w, c.n) / x), 1.0, 1e-9);
    }
  }
}

TEST(MeasureWindow, SidelobesStayBelowMinus180Db) {
  const std::size_t n = 4096;
  const auto peak = ResponseAt(0, n).w;
  double worst = -400;
  // Quarter-bin steps from 7.05 land at .05, .30, .55 and .80 of each bin, so the scan does not
  // sit on one repeated point of the lobes.
  for (double bins = 7.05; bins < 200; bins += 0.25) {
    const auto r = ResponseAt(2 * std::numbers::pi_v<long double> * bins / n, n);
    worst = std::max(worst, 20 * std::log10(std::fabs(static_cast<double>(r.w / peak))));
  }
  EXPECT_LT(worst, -180.0);
}

}  // namespace

namespace {

TEST(MeasureWindow, TheTableAgreesWithTheClosedForms) {
  for (const std::size_t n : {std::size_t{1024}, std::size_t{480000}, std::size_t{11520000}}) {
    SCOPED_TRACE(::testing::Message() << "n " << n);
    const iqtone::measure::WindowTable table(n);
    const double bin = 2 * std::numbers::pi / static_cast<double>(n);
    for (const double bins : {0.0, 1e-6, 0.001, -0.01, 0.2345, -0.5, 1.7, -2.4}) {
      const long double x = bins * bin;
      const auto r = ResponseAt(x, n);
      EXPECT_NEAR(table.ResponseAt(static_cast<double>(x)) / static_cast<double>(r.w), 1.0, 1e-7)
          << bins;
      if (bins != 0) {
        // Dividing by bin turns radians per sample back into bins, so one tolerance serves every
        // length, and the sign of the offset must come back too.
        EXPECT_NEAR(table.OffsetForRatio(static_cast<double>(r.v / r.w)) / bin, bins, 1e-5) << bins;
      }
    }
  }
}

}  // namespace
