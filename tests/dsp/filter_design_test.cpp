// Design of the two channel filters: windowed sinc, unity gain at 0 Hz, fractional delay.
#include <numbers>

#include "dsp_test_support.h"

namespace {

using dsptest::kTaps;
using dsptest::Response;
using dsptest::SignalChainTest;

int LargestTap(const double* h) { return static_cast<int>(std::max_element(h, h + kTaps) - h); }

using FilterDesign = SignalChainTest;

TEST_F(FilterDesign, ZeroDelayGivesIdenticalNearlyIdealFilters) {
  DesignFilterPair(0, 48000, coef1, coef2);
  for (int k = 0; k < kTaps; ++k) ASSERT_EQ(coef1[k], coef2[k]) << "tap " << k;
  EXPECT_NEAR(coef1[50], 0.999493, 1e-6);
  // The sinc's zero crossings sit at multiples of 3.14, not pi, so the neighbours are not 0.
  EXPECT_NEAR(coef1[49], 0.000506, 1e-6);
  EXPECT_NEAR(coef1[51], 0.000506, 1e-6);
  EXPECT_GT(coef1[49], 0.0);
  EXPECT_EQ(LargestTap(coef1), 50);
}

TEST_F(FilterDesign, EveryDelayKeepsUnityGainAtZeroHz) {
  for (std::int32_t delay : {-200, -137, -1, 0, 1, 55, 104, 200}) {
    DesignFilterPair(delay, 48000, coef1, coef2);
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      sum1 += coef1[k];
      sum2 += coef2[k];
    }
    EXPECT_NEAR(sum1, 1.0, 1e-13) << "delay " << delay;
    EXPECT_NEAR(sum2, 1.0, 1e-13) << "delay " << delay;
  }
}

TEST_F(FilterDesign, DelayMovesTheLargestTap) {
  DesignFilterPair(200, 48000, coef1, coef2);
  EXPECT_EQ(LargestTap(coef2), 49);
  EXPECT_NEAR(coef2[49], 0.99679, 1e-5);
  EXPECT_EQ(LargestTap(coef1), 50);  // the left filter never moves
  DesignFilterPair(-200, 48000, coef1, coef2);
  EXPECT_EQ(LargestTap(coef2), 51);
  EXPECT_EQ(LargestTap(coef1), 50);
}

TEST_F(FilterDesign, ZeroDelayMagnitudeResponseIsFlatToNearNyquist) {
  DesignFilterPair(0, 48000, coef1, coef2);
  EXPECT_NEAR(std::abs(Response(coef1, 0.0)), 1.0, 1e-12);
  for (double f = 0.0; f <= 23000.0; f += 50.0) {
    ASSERT_NEAR(std::abs(Response(coef1, f)), 1.0, 0.001) << f << " Hz";
  }
  EXPECT_NEAR(std::abs(Response(coef1, 24000.0)), 0.975, 0.002);
}

// The right filter's phase against the left one's, turned into a time: it must be the set delay
// at every frequency (a constant time offset, not a constant phase).
TEST_F(FilterDesign, PairShowsTheSetTimeOffsetAcrossTheBand) {
  for (std::int32_t delay : {-200, -73, 1, 100, 200}) {
    DesignFilterPair(delay, 48000, coef1, coef2);
    for (double f : {1000.0, 10000.0, 20000.0}) {
      const double lead = dsptest::PhaseDiff(Response(coef2, f), Response(coef1, f));
      const double leadUs = lead / (2.0 * std::numbers::pi * f) * 1e6;
      EXPECT_NEAR(leadUs, delay / 10.0, 0.002) << "delay " << delay << " at " << f << " Hz";
    }
  }
}

TEST_F(FilterDesign, RedesignRewritesCoefficientsAndLeavesDelayLinesAlone) {
  DesignFilterPair(200, 48000, coef1, coef2);
  for (int k = 0; k < 1001; ++k) {
    dline1[k] = 1000.0 + k;
    dline2[k] = -1000.0 - k;
  }
  coef1[kTaps] = 7.0;  // beyond the used taps: a redesign must not touch it
  coef2[500] = -3.0;
  DesignFilterPair(0, 48000, coef1, coef2);
  EXPECT_EQ(LargestTap(coef2), 50);  // the old +200 design is gone completely
  for (int k = 0; k < kTaps; ++k) ASSERT_EQ(coef1[k], coef2[k]) << "tap " << k;
  EXPECT_EQ(coef1[kTaps], 7.0);
  EXPECT_EQ(coef2[500], -3.0);
  for (int k = 0; k < 1001; ++k) {
    ASSERT_EQ(dline1[k], 1000.0 + k);
    ASSERT_EQ(dline2[k], -1000.0 - k);
  }
}

// The single-filter routine honours its tap count, cut-off and rate, not only the pair's values.
TEST_F(FilterDesign, SingleFilterFollowsItsParameters) {
  double h[1001];
  std::fill(std::begin(h), std::end(h), 42.0);
  DesignDelayFilter(31, 8000, 1000, 0, h);
  EXPECT_EQ(static_cast<int>(std::max_element(h, h + 31) - h), 15);
  EXPECT_EQ(h[31], 42.0);  // nothing past the taps is written
  double sum = 0.0;
  for (int k = 0; k < 31; ++k) sum += h[k];
  EXPECT_NEAR(sum, 1.0, 1e-13);
  // The taps are symmetric about the centre but for the slight skew of the window.
  for (int k = 1; k < 15; ++k) EXPECT_NEAR(h[15 - k], h[15 + k], 1e-3) << k;

  auto response = [&](double f) {
    std::complex<double> acc = 0.0;
    for (int k = 0; k < 31; ++k)
      acc += h[k] * std::polar(1.0, -2.0 * std::numbers::pi * f / 8000 * k);
    return std::abs(acc);
  };
  EXPECT_NEAR(response(100.0), 1.0, 0.01);  // a low-pass with its cut-off at 1 kHz
  EXPECT_NEAR(response(1000.0), 0.5, 0.05);
  EXPECT_LT(response(2500.0), 0.01);
  EXPECT_LT(response(4000.0), 0.01);
}

TEST_F(FilterDesign, HannWindowShapesInPlaceAndStopsShortOfZero) {
  double h[1001];
  std::fill(std::begin(h), std::end(h), 2.0);
  HannWindow(101, h);
  EXPECT_EQ(h[0], 0.0);
  EXPECT_NEAR(h[50], 2.0, 1e-5);
  EXPECT_NEAR(h[25], 1.0, 2e-3);
  // The angle factor 6.28 leaves the last value at about 2.5e-6 (x2 here), not 0.
  EXPECT_GT(h[100], 2 * 1.5e-6);
  EXPECT_LT(h[100], 2 * 3.5e-6);
  for (int k = 1; k <= 50; ++k) ASSERT_GT(h[k], h[k - 1]) << k;
  for (int k = 51; k <= 100; ++k) ASSERT_LT(h[k], h[k - 1]) << k;
  EXPECT_EQ(h[101], 2.0);
}

}  // namespace
