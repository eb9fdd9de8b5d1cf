// The block fill routine against the per-frame form (libm sines, FirStep per channel and frame),
// for every kernel this processor can run: the same stream within 1 and practically always
// identical, the same state left behind, and the two forms free to take turns on one stream.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "dsp/fill_kernel.h"
#include "dsp_test_support.h"

namespace {

using dspfill::Kernel;
using dsptest::kTaps;
using dsptest::ReadSample;
using dsptest::SignalChainTest;

constexpr Kernel kAllKernels[] = {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512};

// Everything a fill reads or writes besides the coefficients.
struct ChainState {
  ToneState tone{};
  double line1[kFilterCapacity] = {};
  double line2[kFilterCapacity] = {};
  std::int32_t read = 0;

  static ChainState Take() {
    ChainState s;
    s.tone = toneState;
    std::memcpy(s.line1, dline1, sizeof dline1);
    std::memcpy(s.line2, dline2, sizeof dline2);
    s.read = rdpos;
    return s;
  }
  void Put() const {
    toneState = tone;
    std::memcpy(dline1, line1, sizeof dline1);
    std::memcpy(dline2, line2, sizeof dline2);
    rdpos = read;
  }
};

// Positions, phases and read index exactly; samples in the lines to a few ulps (the sines may
// differ in their last bit); the elements beyond the write position untouched.
void ExpectSameState(const ChainState& got, const ChainState& want, const std::string& where) {
  EXPECT_EQ(got.tone.phase1, want.tone.phase1) << where;
  EXPECT_EQ(got.tone.phase2, want.tone.phase2) << where;
  EXPECT_EQ(got.read, want.read) << where;
  const double* g[2] = {got.line1, got.line2};
  const double* w[2] = {want.line1, want.line2};
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(g[c][kTaps], w[c][kTaps]) << where << " write position, line " << c + 1;
    for (int k = 0; k < kTaps; ++k) {
      ASSERT_NEAR(g[c][k], w[c][k], 1e-11 * std::max(1.0, std::fabs(w[c][k])))
          << where << " line " << c + 1 << " element " << k;
    }
    for (int k = kTaps + 1; k < kFilterCapacity; ++k) {
      ASSERT_EQ(std::memcmp(&g[c][k], &w[c][k], sizeof(double)), 0) << where;
    }
  }
}

// Remembers the current kernel and puts it back, so other tests see the processor's choice.
class BlockFill : public SignalChainTest {
 protected:
  void SetUp() override {
    SignalChainTest::SetUp();
    saved_ = dspfill::ActiveKernel();
  }
  void TearDown() override {
    dspfill::SelectKernel(saved_);
    std::fesetround(FE_TONEAREST);
    SignalChainTest::TearDown();
  }
  Kernel saved_ = Kernel::kPortable;
};

struct Segment {
  std::int64_t frames;
  std::int32_t delay;  // 0.1 us
  std::int32_t f1, a1, f2, a2;
  double coefScale;  // > 1 drives the filters past the 16-bit limits
  bool nanTap;       // a NaN coefficient in the right filter: every right output is NaN
  int rounding;      // the thread's floating-point rounding mode while filling
};

// Tallies the comparison of two streams.
struct Tally {
  long samples = 0, identical = 0, worst = 0;
};

// The two forms side by side over the plan, each with its own copy of the process-wide state,
// cut into random buffer sizes (ragged and empty ones included) at an odd address. When
// mixTurns is set the block side hands some buffers to the per-frame form and feeds some frames
// through FirStep by hand, and must still follow the per-frame side.
Tally CompareWithPerFrameForm(const Segment* plan, std::size_t planSize, unsigned seed,
                              bool mixTurns) {
  Tally t;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::int32_t> sizes(-8, 30000);
  std::uniform_int_distribution<int> turn(0, 5);
  std::vector<std::uint8_t> slotA(30008), slotB(30008);
  ChainState block = ChainState::Take();
  ChainState perFrame = ChainState::Take();
  std::int64_t at = 0;
  for (std::size_t s = 0; s < planSize; ++s) {
    const Segment& seg = plan[s];
    DesignFilterPair(seg.delay, 48000, coef1, coef2);
    for (int k = 0; k < kTaps; ++k) {
      coef1[k] *= seg.coefScale;
      coef2[k] *= seg.coefScale;
    }
    if (seg.nanTap) coef2[17] = std::numeric_limits<double>::quiet_NaN();
    for (ChainState* st : {&block, &perFrame}) {
      st->tone.freq1 = seg.f1;
      st->tone.ampl1 = seg.a1;
      st->tone.freq2 = seg.f2;
      st->tone.ampl2 = seg.a2;
    }
    std::int64_t left = seg.frames;
    while (left > 0) {
      std::int32_t wanted = sizes(gen);
      if (wanted > 0) {
        wanted =
            static_cast<std::int32_t>(std::min<std::int64_t>(wanted / 4, left) * 4 + wanted % 4);
      }
      const int how = mixTurns ? turn(gen) : 0;
      std::fill(slotA.begin(), slotA.end(), 0xA5);
      std::fill(slotB.begin(), slotB.end(), 0xA5);
      std::int32_t sizeA = wanted, sizeB = wanted;

      std::fesetround(seg.rounding);
      block.Put();
      std::int32_t frames = 0;
      if (how == 1) {
        EXPECT_TRUE(FillTwoToneBufferReference(slotA.data() + 1, sizeA));
      } else if (how == 2 && wanted >= 8) {
        // A frame straight through FirStep, the left line stepped once more beforehand, so that
        // the two write positions differ from then on.
        const double x = 1000.0 * std::sin(static_cast<double>(at));
        FirStep(coef1, dline1, kTaps, 0.5 * x);
        const double y = FirStep(coef1, dline1, kTaps, x);
        const double z = FirStep(coef2, dline2, kTaps, -x);
        dspfill::StoreSample(slotA.data() + 1, y);
        dspfill::StoreSample(slotA.data() + 3, z);
        frames = 1;
        sizeA = 4;
      } else {
        EXPECT_TRUE(FillTwoToneBuffer(slotA.data() + 1, sizeA));
      }
      block = ChainState::Take();

      perFrame.Put();
      if (how == 2 && wanted >= 8) {
        const double x = 1000.0 * std::sin(static_cast<double>(at));
        FirStep(coef1, dline1, kTaps, 0.5 * x);
        const double y = FirStep(coef1, dline1, kTaps, x);
        const double z = FirStep(coef2, dline2, kTaps, -x);
        dspfill::StoreSample(slotB.data() + 1, y);
        dspfill::StoreSample(slotB.data() + 3, z);
        sizeB = 4;
      } else {
        EXPECT_TRUE(FillTwoToneBufferReference(slotB.data() + 1, sizeB));
      }
      perFrame = ChainState::Take();
      std::fesetround(FE_TONEAREST);

      EXPECT_EQ(sizeA, sizeB);
      if (frames == 0) frames = std::max(0, wanted / 4);
      const std::string where = "segment " + std::to_string(s) + ", frame " + std::to_string(at);
      for (std::int32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
          const int a = ReadSample(&slotA[1 + 4 * i + 2 * c]);
          const int b = ReadSample(&slotB[1 + 4 * i + 2 * c]);
          const long diff = std::labs(a - b);
          t.worst = std::max(t.worst, diff);
          ++t.samples;
          if (diff == 0) ++t.identical;
          if (diff > 1) {
            ADD_FAILURE() << where << " + " << i << " channel " << c << ": " << a << " vs " << b;
            return t;
          }
        }
      }
      // Not a byte before the buffer or after its last whole frame is touched.
      EXPECT_EQ(slotA[0], 0xA5) << where;
      for (std::size_t b = 1 + 4 * static_cast<std::size_t>(frames); b < slotA.size(); ++b) {
        if (slotA[b] != 0xA5) {
          ADD_FAILURE() << where << ": byte " << b - 1 << " of a " << wanted << "-byte buffer";
          return t;
        }
      }
      ExpectSameState(block, perFrame, where);
      if (::testing::Test::HasFailure()) return t;
      at += frames;
      left -= std::max(frames, 1);
    }
  }
  return t;
}

const Segment kPlan[] = {
    {96000, 137, 1000, 100, -7333, 50, 1.0, false, FE_TONEAREST},
    {48000, -200, -23999, 35, 12345, 100, 1.0, false, FE_TONEAREST},
    {48000, 200, 24000, 50, -24000, 50, 1.0, false, FE_TONEAREST},
    {24000, 0, 0, 100, 440, 100, 1.0, false, FE_TONEAREST},
    // Overshoot past both limits and a NaN tap: saturation and NaN as 0 in every kernel.
    {24000, 104, 300, 100, -300, 100, 2.5, false, FE_TONEAREST},
    {12000, -37, 5000, 80, 0, 0, 1.0, true, FE_TONEAREST},
    // The output rounding ignores the thread's rounding mode.
    {24000, 73, -2, 90, 19000, 10, 1.0, false, FE_UPWARD},
    {24000, -104, 333, 100, -333, 100, 1.0, false, FE_DOWNWARD},
    {48000, 1, -15000, 100, 15001, 100, 1.0, false, FE_TOWARDZERO},
    {96000, -150, 7, 100, -11025, 77, 1.0, false, FE_TONEAREST},
};

TEST_F(BlockFill, EveryKernelFollowsThePerFrameFormOverALongVariedRun) {
  int ran = 0;
  for (Kernel k : kAllKernels) {
    if (!dspfill::SelectKernel(k)) {
      std::printf("kernel %s: not supported here\n", dspfill::KernelName(k));
      continue;
    }
    ++ran;
    dsptest::ResetSignalChain();
    const Tally t = CompareWithPerFrameForm(kPlan, std::size(kPlan), 17u + ran, false);
    std::printf(
        "kernel %s: %ld of %ld samples identical to the per-frame form, largest "
        "difference %ld\n",
        dspfill::KernelName(k), t.identical, t.samples, t.worst);
    ASSERT_FALSE(HasFailure()) << dspfill::KernelName(k);
    EXPECT_GE(static_cast<double>(t.identical), 0.99999 * static_cast<double>(t.samples))
        << dspfill::KernelName(k);
    EXPECT_GT(t.samples, 2 * 400000) << dspfill::KernelName(k);
  }
  EXPECT_GE(ran, 1);
}

// FirStep, the per-frame form and the block form take turns on one stream, each picking up the
// delay lines, positions and read index where the other left them.
TEST_F(BlockFill, TakesTurnsWithFirStepAndThePerFrameForm) {
  for (Kernel k : kAllKernels) {
    if (!dspfill::SelectKernel(k)) continue;
    dsptest::ResetSignalChain();
    const Tally t = CompareWithPerFrameForm(kPlan, 4, 99u, true);
    ASSERT_FALSE(HasFailure()) << dspfill::KernelName(k);
    EXPECT_GE(static_cast<double>(t.identical), 0.99999 * static_cast<double>(t.samples));
    EXPECT_GT(t.samples, 200000);
  }
}

// The filter inputs a buffer leaves in the delay lines are 16000 sin and 16000 cos of the frames'
// angles: compare them with long double sines of the exact angles, phase * 6.28 / 4294967295,
// all over the circle, the ends of the phase range included.
TEST_F(BlockFill, SinesAndCosinesAreWithinTwoUlps) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> phase;
  const double bound = 16000.0 * 2.0 * std::numeric_limits<double>::epsilon();
  for (Kernel k : kAllKernels) {
    if (!dspfill::SelectKernel(k)) continue;
    double worst = 0.0;
    std::vector<std::uint8_t> slot(4 * kTaps);
    for (int run = 0; run < 400; ++run) {
      dsptest::ResetSignalChain();
      std::uint32_t start = phase(gen);
      std::int32_t freq = static_cast<std::int32_t>(phase(gen) % 48001) - 24000;
      if (run < 6) {
        // Phase 0 upwards, the top of the range downwards, and steps across the quadrants.
        const std::uint32_t starts[] = {0u,          4294967295u, 1073741823u,
                                        2147483648u, 3221225472u, 4294966000u};
        start = starts[run];
        freq = run % 2 == 0 ? 1 : -1;
      }
      toneState.phase1 = start;
      toneState.freq1 = freq;
      toneState.ampl1 = 100;
      std::int32_t size = 4 * kTaps;
      FillTwoToneBuffer(slot.data(), size);
      // A full line: frame i sits at position i.
      for (int i = 0; i < kTaps; ++i) {
        const std::uint32_t p =
            start + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(freq) * 89478u;
        const long double theta = static_cast<long double>(p) * 6.28L / 4294967295.0L;
        const long double s = 16000.0L * std::sin(theta);
        const long double c = 16000.0L * std::cos(theta);
        const double es = static_cast<double>(std::fabs(dline1[i] - s));
        const double ec = static_cast<double>(std::fabs(dline2[i] - c));
        worst = std::max({worst, es, ec});
        ASSERT_LE(es, bound) << dspfill::KernelName(k) << " phase " << p;
        ASSERT_LE(ec, bound) << dspfill::KernelName(k) << " phase " << p;
      }
    }
    std::printf("kernel %s: largest error of 16000 sin/cos %.3g (%.2f x 16000 epsilon)\n",
                dspfill::KernelName(k), worst,
                worst / (16000.0 * std::numeric_limits<double>::epsilon()));
  }
}

// A delay line whose position is not a plain integer (nothing here leaves one) is still run the
// way FirStep runs it.
TEST_F(BlockFill, OddWritePositionIsHandledAsFirStepDoes) {
  for (double odd : {100.5, 7.25, 99.5}) {
    dsptest::ResetSignalChain();
    DesignFilterPair(50, 48000, coef1, coef2);
    toneState.freq1 = 900;
    toneState.ampl1 = 100;
    dline1[kTaps] = odd;
    const ChainState start = ChainState::Take();
    std::vector<std::uint8_t> a(4 * 300), b(4 * 300);
    std::int32_t size = 4 * 300;
    FillTwoToneBuffer(a.data(), size);
    const ChainState afterBlock = ChainState::Take();
    start.Put();
    FillTwoToneBufferReference(b.data(), size);
    EXPECT_EQ(a, b) << odd;
    ExpectSameState(afterBlock, ChainState::Take(), "position " + std::to_string(odd));
  }
}

}  // namespace
