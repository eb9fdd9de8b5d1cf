// The whole chain against an extended-precision evaluation of the same formulas, written out
// here independently of the library, over several seconds of a busy stream cut into buffers of
// many sizes. Double precision must never be off by more than 1 and practically always agree.
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "dsp_test_support.h"

namespace {

using dsptest::SignalChainTest;

constexpr int kN = 101;

struct Settings {
  std::int64_t frames;
  std::int32_t delay;  // 0.1 us
  std::int32_t f1, a1, f2, a2;
};

// Windowed sinc with its sinc zeros at multiples of 3.14, normalised to unity gain at 0 Hz.
void ReferenceDesign(std::int32_t delay, long double* h) {
  const long double fs = 48000.0L;
  const long double fc = 24000.0L;
  const long double tau = static_cast<long double>(delay) / 10000000.0L;
  for (int k = 0; k < kN; ++k) {
    const long double d = fc * 6.28L * (static_cast<long double>(k - kN / 2) / fs + tau);
    h[k] = d == 0.0L ? 1.0L : std::sin(d) / d;
    h[k] *= 0.5L * (1.0L - std::cos(6.28L * static_cast<long double>(k) / (kN - 1)));
  }
  long double sum = 0.0L;
  for (int k = 0; k < kN; ++k) sum += h[k];
  for (int k = 0; k < kN; ++k) h[k] /= sum;
}

// One channel: y(t) = sum_k h[k] x(t - k) over the full input history, rounded half to even
// and held to the 16-bit range.
class ReferenceChannel {
 public:
  long double* taps() { return h_; }
  int Step(long double x) {
    history_.push_back(x);
    const std::size_t t = history_.size() - 1;
    long double acc = 0.0L;
    for (std::size_t k = 0; k < kN && k <= t; ++k) acc += h_[k] * history_[t - k];
    const long double y = std::nearbyint(acc);  // ties to even in the default mode
    return static_cast<int>(std::clamp(y, -32768.0L, 32767.0L));
  }

 private:
  long double h_[kN] = {};
  std::vector<long double> history_;
};

class ReferenceGenerator {
 public:
  void Apply(const Settings& s) {
    ReferenceDesign(0, left_.taps());
    ReferenceDesign(s.delay, right_.taps());
    s_ = s;
  }
  void Frame(int& l, int& r) {
    const long double th1 = static_cast<long double>(phase1_) * 6.28L / 4294967295.0L;
    const long double th2 = static_cast<long double>(phase2_) * 6.28L / 4294967295.0L;
    const long double g1 = s_.a1 / 100.0L;
    const long double g2 = s_.a2 / 100.0L;
    l = left_.Step(16000.0L * (std::sin(th1) * g1 + std::sin(th2) * g2));
    r = right_.Step(16000.0L * (std::cos(th1) * g1 + std::cos(th2) * g2));
    phase1_ = Advance(phase1_, s_.f1);
    phase2_ = Advance(phase2_, s_.f2);
  }

 private:
  static std::int64_t Advance(std::int64_t phase, std::int64_t f) {
    const std::int64_t turn = std::int64_t{1} << 32;
    std::int64_t p = (phase + f * 89478) % turn;
    return p < 0 ? p + turn : p;
  }
  ReferenceChannel left_, right_;
  Settings s_{};
  std::int64_t phase1_ = 0, phase2_ = 0;
};

using Accuracy = SignalChainTest;

TEST_F(Accuracy, FilterDesignMatchesExtendedPrecision) {
  long double ref[kN];
  for (std::int32_t delay : {-200, -37, 0, 1, 104, 200}) {
    DesignFilterPair(delay, 48000, coef1, coef2);
    ReferenceDesign(delay, ref);
    for (int k = 0; k < kN; ++k) {
      ASSERT_NEAR(coef2[k], static_cast<double>(ref[k]), 1e-14)
          << "delay " << delay << " tap " << k;
    }
  }
}

TEST_F(Accuracy, LongStreamAgreesWithExtendedPrecision) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  const Settings plan[] = {
      {96000, 137, 1000, 100, -7333, 60},  {96000, -200, -23999, 35, 12345, 100},
      {48000, 200, 24000, 50, -24000, 50}, {48000, -1, 0, 100, 440, 100},
      {96000, 73, -2, 90, 19000, 10},      {48000, 0, -15000, 100, 15001, 100},
      {48000, -104, 333, 100, -333, 100},
  };
  const std::int32_t sizes[] = {22000, 4, 7, 4000, 1, 22002, 132, 9999, 0, 22003, 400, 3, 17 * 4};

  ReferenceGenerator ref;
  std::vector<std::uint8_t> slot(22004);
  std::size_t next = 0;
  long samples = 0, identical = 0, worst = 0;
  for (const Settings& s : plan) {
    // The window's handlers: new tone settings and a redesign between two buffers.
    toneState.freq1 = s.f1;
    toneState.ampl1 = s.a1;
    toneState.freq2 = s.f2;
    toneState.ampl2 = s.a2;
    DesignFilterPair(s.delay, 48000, coef1, coef2);
    ref.Apply(s);
    std::int64_t left = s.frames;
    while (left > 0) {
      const std::int32_t wanted = sizes[next++ % std::size(sizes)];
      std::int32_t size =
          static_cast<std::int32_t>(std::min<std::int64_t>(wanted / 4, left) * 4 + wanted % 4);
      ASSERT_TRUE(FillTwoToneBuffer(slot.data(), size));
      for (std::int32_t i = 0; i < size / 4; ++i) {
        int l = 0, r = 0;
        ref.Frame(l, r);
        const int got[2] = {dsptest::ReadSample(&slot[4 * i]),
                            dsptest::ReadSample(&slot[4 * i + 2])};
        const int want[2] = {l, r};
        for (int c = 0; c < 2; ++c) {
          const long diff = std::labs(got[c] - want[c]);
          worst = std::max(worst, diff);
          ++samples;
          if (diff == 0) ++identical;
          ASSERT_LE(diff, 1) << "frame " << (s.frames - left + i) << " channel " << c << " delay "
                             << s.delay;
        }
      }
      left -= size / 4;
    }
  }
  std::printf("extended-precision check: %ld of %ld samples identical, largest difference %ld\n",
              identical, samples, worst);
  RecordProperty("identical", std::to_string(identical));
  RecordProperty("samples", std::to_string(samples));
  EXPECT_GE(static_cast<double>(identical), 0.99999 * static_cast<double>(samples));
  EXPECT_GT(samples, 2 * 48000 * 8);
}

}  // namespace
