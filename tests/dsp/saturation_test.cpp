// Filter outputs beyond the 16-bit range are held at the nearest limit: a wrapped sample would be
// a full-scale click of the opposite sign.
#include "dsp_test_support.h"

namespace {

using dsptest::kTaps;
using dsptest::Render;
using dsptest::SignalChainTest;
using dsptest::Stereo;

using Saturation = SignalChainTest;

// A 0 Hz tone at phase 0 puts exactly 16000 into the right filter every frame; a single tap
// scales it to any output we like.
TEST_F(Saturation, OutputIsHeldAtTheLimits) {
  struct Case {
    double gain;
    int expected;
  };
  for (const Case c :
       {Case{32767.0 / 16000.0, 32767}, Case{32768.0 / 16000.0, 32767}, Case{2.5, 32767},
        Case{4.096, 32767}, Case{1e6, 32767}, Case{-32768.0 / 16000.0, -32768},
        Case{-32769.0 / 16000.0, -32768}, Case{-3.0, -32768}, Case{-4.096, -32768},
        Case{-1e6, -32768}, Case{-0.5, -8000}, Case{1.0, 16000}}) {
    dsptest::ResetSignalChain();
    coef1[0] = 1.0;
    coef2[0] = c.gain;
    toneState.ampl1 = 100;
    const Stereo s = Render(3);
    for (std::size_t n = 0; n < s.size(); ++n) {
      EXPECT_EQ(s.right[n], c.expected) << "gain " << c.gain;
      EXPECT_EQ(s.left[n], 0);
    }
  }
}

// The real half-sample delay filter rings by about 14 % of a step. Two full-scale 0 Hz tones
// jumping from -32000 to +32000 (a phase jump of half a turn) drive it past both limits.
class OvershootingStep : public SignalChainTest {
 protected:
  static constexpr std::int32_t kHalfSampleDelay = 104;  // 10.4 us, 0.5 sample at 48 kHz
  static constexpr std::size_t kJump = 300;

  void SetUp() override {
    SignalChainTest::SetUp();
    DesignFilterPair(kHalfSampleDelay, 48000, coef1, coef2);
    toneState.ampl1 = 100;
    toneState.ampl2 = 100;
    toneState.phase1 = toneState.phase2 = 0x80000000u;  // half a turn: cosines at -1
    out = Render(kJump);
    toneState.phase1 = toneState.phase2 = 0u;  // cosines at +1
    const Stereo after = Render(400);
    out.left.insert(out.left.end(), after.left.begin(), after.left.end());
    out.right.insert(out.right.end(), after.right.begin(), after.right.end());
  }

  // The right filter's exact output for the frames' known inputs, without any limit.
  std::vector<double> UnlimitedRight() const {
    std::vector<double> x(out.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
      const double c = n < kJump ? std::cos(6.28 * 0x80000000u / 4294967295.0) : 1.0;
      x[n] = 2.0 * 16000.0 * c;
    }
    std::vector<double> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
      long double acc = 0.0L;
      for (std::size_t k = 0; k < kTaps && k <= n; ++k) acc += coef2[k] * (long double)x[n - k];
      y[n] = static_cast<double>(acc);
    }
    return y;
  }

  Stereo out;
};

TEST_F(OvershootingStep, RingingIsClippedNotWrapped) {
  const std::vector<double> ideal = UnlimitedRight();
  const auto [lo, hi] = std::minmax_element(ideal.begin(), ideal.end());
  ASSERT_GT(*hi, 32767.0 + 2000.0) << "the step must overshoot the upper limit";
  ASSERT_LT(*lo, -32768.0 - 2000.0) << "and the lower one";

  int clippedHigh = 0, clippedLow = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double held = std::clamp(ideal[n], -32768.0, 32767.0);
    ASSERT_NEAR(out.right[n], held, 1.0) << "frame " << n << ", unlimited " << ideal[n];
    // Beyond the limits the sign of the output is the sign of the signal.
    if (ideal[n] > 32767.0) {
      ASSERT_EQ(out.right[n], 32767);
      ++clippedHigh;
    }
    if (ideal[n] < -32768.0) {
      ASSERT_EQ(out.right[n], -32768);
      ++clippedLow;
    }
  }
  EXPECT_GT(clippedHigh, 0);
  EXPECT_GT(clippedLow, 0);
  // The left channel (sines of 0 and 3.14, near 0) never comes near a limit.
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_LT(std::abs(out.left[n]), 200);
}

// Two full-scale tones beating against each other peak near 32000: the limits must not bite
// before the range ends.
TEST_F(Saturation, InRangeStreamIsUntouched) {
  DesignFilterPair(200, 48000, coef1, coef2);
  toneState.freq1 = 5000;
  toneState.ampl1 = 100;
  toneState.freq2 = 5001;
  toneState.ampl2 = 100;
  const Stereo s = Render(48000);
  const auto [lo, hi] = std::minmax_element(s.right.begin(), s.right.end());
  EXPECT_GT(*hi, 31500);
  EXPECT_LT(*hi, 32767);
  EXPECT_LT(*lo, -31500);
  EXPECT_GT(*lo, -32768);
}

}  // namespace
