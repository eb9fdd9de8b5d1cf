// Running a filter one sample at a time over its circular delay line.
#include <cfenv>
#include <random>

#include "dsp_test_support.h"

namespace {

using dsptest::kTaps;
using dsptest::SignalChainTest;

using FirStepTest = SignalChainTest;

TEST_F(FirStepTest, ScaledImpulseReturnsTheCoefficientsInOrder) {
  DesignFilterPair(137, 48000, coef1, coef2);
  const double scale = 1e7;
  for (int k = 0; k < kTaps; ++k) {
    const double y = FirStep(coef2, dline2, kTaps, k == 0 ? scale : 0.0);
    ASSERT_EQ(y, std::nearbyint(y)) << "output is an integer value";
    ASSERT_LE(std::abs(y - scale * coef2[k]), 0.5) << "tap " << k;
  }
  // Once the impulse has left the line the filter is silent again.
  for (int k = 0; k < 3 * kTaps; ++k) ASSERT_EQ(FirStep(coef2, dline2, kTaps, 0.0), 0.0);
}

TEST_F(FirStepTest, WritePositionRunsRoundTheLine) {
  coef1[0] = 1.0;
  for (int step = 0; step < 3 * kTaps + 5; ++step) {
    const int expected = step % kTaps;
    ASSERT_EQ(dline1[kTaps], static_cast<double>(expected)) << "step " << step;
    FirStep(coef1, dline1, kTaps, step + 1.0);
    ASSERT_EQ(dline1[expected], step + 1.0) << "the input lands at the old position";
  }
  EXPECT_EQ(dline1[kTaps + 1], 0.0);  // nothing past the position element is touched
}

// The output is the plain convolution y(t) = sum h[k] x(t-k), rounded to an integer, however
// many times the circular line has wrapped.
TEST_F(FirStepTest, OutputIsTheRoundedConvolution) {
  DesignFilterPair(-137, 48000, coef1, coef2);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-20000.0, 20000.0);
  std::vector<double> x;
  for (int t = 0; t < 1000; ++t) {
    x.push_back(dist(gen));
    const double y = FirStep(coef2, dline2, kTaps, x.back());
    long double exact = 0.0L;
    for (int k = 0; k < kTaps && k <= t; ++k) {
      exact += static_cast<long double>(coef2[k]) * static_cast<long double>(x[t - k]);
    }
    ASSERT_EQ(y, std::nearbyint(y));
    ASSERT_LE(std::abs(static_cast<long double>(y) - exact), 0.5L + 1e-9L) << "t " << t;
  }
}

// Any tap count works with the position kept in element n, and the stale shared read index from
// an earlier evaluation has no influence.
TEST_F(FirStepTest, ShortFilterWithStaleReadIndex) {
  const double h[5] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  double line[8] = {0, 0, 0, 0, 0, 0, 99.0, 99.0};
  std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 3};
  for (std::size_t t = 0; t < x.size(); ++t) {
    rdpos = static_cast<std::int32_t>(t % 2 == 0 ? 4 : 0);
    const double y = FirStep(h, line, 5, x[t]);
    double expected = 0.0;
    for (std::size_t k = 0; k < 5 && k <= t; ++k) expected += h[k] * x[t - k];
    ASSERT_EQ(y, expected) << "t " << t;
    ASSERT_EQ(line[5], static_cast<double>((t + 1) % 5));
  }
  EXPECT_EQ(line[6], 99.0);
  EXPECT_EQ(line[7], 99.0);
}

TEST_F(FirStepTest, HalvesRoundToEven) {
  coef1[0] = 0.5;
  struct Case {
    double in, out;
  };
  for (const Case c : {Case{1.0, 0.0}, Case{3.0, 2.0}, Case{5.0, 2.0}, Case{7.0, 4.0},
                       Case{-1.0, 0.0}, Case{-3.0, -2.0}, Case{-5.0, -2.0}, Case{2.2, 1.0},
                       Case{2.9, 1.0}, Case{-3.2, -2.0}, Case{65535.0, 32768.0}}) {
    std::fill(std::begin(dline1), std::end(dline1), 0.0);
    EXPECT_EQ(FirStep(coef1, dline1, kTaps, c.in), c.out) << "input " << c.in;
  }
}

TEST(RoundHalfEvenTest, IgnoresTheThreadsRoundingMode) {
  const double inputs[] = {0.5,          1.5,          2.5,   -0.5,  -1.5,       -2.5,
                           2.4999999999, 2.5000000001, -7.49, -7.51, 1e15 + 0.5, 4503599627370497.0,
                           0.0};
  // Read through a volatile so that nothing is folded at compile time under the default mode.
  auto input = [&](std::size_t i) {
    volatile double v = inputs[i];
    return static_cast<double>(v);
  };
  std::vector<double> nearest;
  for (std::size_t i = 0; i < std::size(inputs); ++i) nearest.push_back(RoundHalfEven(input(i)));
  EXPECT_EQ(nearest[0], 0.0);
  EXPECT_EQ(nearest[1], 2.0);
  EXPECT_EQ(nearest[2], 2.0);
  EXPECT_EQ(nearest[3], 0.0);
  EXPECT_EQ(nearest[4], -2.0);
  EXPECT_EQ(nearest[5], -2.0);
  EXPECT_EQ(nearest[6], 2.0);
  EXPECT_EQ(nearest[7], 3.0);
  EXPECT_EQ(nearest[8], -7.0);
  EXPECT_EQ(nearest[9], -8.0);
  EXPECT_EQ(nearest[10], 1e15);
  EXPECT_EQ(nearest[11], 4503599627370497.0);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
      EXPECT_EQ(RoundHalfEven(input(i)), nearest[i]) << inputs[i] << " mode " << mode;
    }
    std::fesetround(FE_TONEAREST);
  }
}

}  // namespace
