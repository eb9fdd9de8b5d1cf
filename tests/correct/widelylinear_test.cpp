// The widely-linear filter's blocks against the convolution written out sample by sample: any
// taps, any sizes of the calls, the state carried across them, and Reset.
#include "measure/widelylinear.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;

// y[n] = sum_j h1[j] z[n - j] + h2[j] conj(z[n - j]), z = right + i left, as (left, right).
std::vector<double> Direct(const std::vector<cd>& h1, const std::vector<cd>& h2,
                           const std::vector<float>& x) {
  const std::size_t frames = x.size() / 2;
  std::vector<double> y(x.size());
  for (std::size_t n = 0; n < frames; ++n) {
    cd acc = 0;
    for (std::size_t j = 0; j < h1.size() && j <= n; ++j) {
      const cd z(x[2 * (n - j) + 1], x[2 * (n - j)]);
      acc += h1[j] * z + h2[j] * std::conj(z);
    }
    y[2 * n] = acc.imag();
    y[2 * n + 1] = acc.real();
  }
  return y;
}

TEST(WidelyLinearFilter, MatchesTheConvolutionWhateverTheBlocks) {
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  struct Case {
    std::size_t taps, hop;
  };
  for (const Case c : {Case{1, 0}, Case{37, 0}, Case{200, 64}, Case{513, 1000}}) {
    SCOPED_TRACE(std::to_string(c.taps) + " taps, hop " + std::to_string(c.hop));
    std::vector<cd> h1(c.taps), h2(c.taps);
    for (std::size_t j = 0; j < c.taps; ++j) {
      h1[j] = {normal(gen) / c.taps, normal(gen) / c.taps};
      h2[j] = {normal(gen) / c.taps, normal(gen) / c.taps};
    }
    std::vector<float> x(2 * 6000);
    for (float& v : x) v = static_cast<float>(0.3 * normal(gen));
    iqtone::measure::WidelyLinearFilter run(h1, h2, c.hop);
    const std::vector<double> want = Direct(h1, h2, x);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<float> y(x.size());
      std::size_t at = 0;
      for (std::size_t step = 1; at < x.size() / 2; step = step * 5 % 1777 + 1) {
        const std::size_t m = std::min(step, x.size() / 2 - at);
        run.Process(x.data() + 2 * at, y.data() + 2 * at, m);
        at += m;
      }
      const std::size_t lag = run.BlockLatency();
      double worst = 0;
      for (std::size_t i = 2 * lag; i < y.size(); ++i)
        worst = std::max(worst, std::abs(y[i] - want[i - 2 * lag]));
      for (std::size_t i = 0; i < 2 * lag; ++i) EXPECT_EQ(y[i], 0.0f);
      EXPECT_LT(worst, 1e-5);
      run.Reset();  // the second pass starts from silence again
    }
  }
}

}  // namespace
