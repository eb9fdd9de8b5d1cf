// The block fill routine against the per-frame form (libm sines, FirStep per channel and frame),
// for every kernel: the same stream within 1 and practically always identical, the same state
// left behind, and the two forms free to take turns on one stream. Each stream is a synthesizer
// object of the test's own; a kernel this processor cannot run is reported as skipped.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "dsp/fill_kernel.h"
#include "dsp_test_support.h"

namespace {

using dspfill::Kernel;
using dsptest::kTaps;
using dsptest::ReadSample;

using iqtone::dsp::TwoToneState;
using iqtone::dsp::TwoToneSynth;

// Positions, phases and read index exactly; samples in the lines to a few ulps (the sines may
// differ in their last bit); the elements beyond the write position untouched.
void ExpectSameState(const TwoToneState& got, const TwoToneState& want, const std::string& where) {
  EXPECT_EQ(got.tones.phase1, want.tones.phase1) << where;
  EXPECT_EQ(got.tones.phase2, want.tones.phase2) << where;
  EXPECT_EQ(got.rdpos, want.rdpos) << where;
  const double* g[2] = {got.dline1, got.dline2};
  const double* w[2] = {want.dline1, want.dline2};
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

// Runs each test once per kernel, on a processor that has it, and puts the processor's choice
// back afterwards.
class BlockFill : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    saved_ = dspfill::ActiveKernel();
    if (!dspfill::SelectKernel(GetParam())) {
      GTEST_SKIP() << dspfill::KernelName(GetParam()) << " is not available on this processor";
    }
  }
  void TearDown() override {
    dspfill::SelectKernel(saved_);
    std::fesetround(FE_TONEAREST);
  }
  const char* Name() const { return dspfill::KernelName(GetParam()); }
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

// The two forms side by side over the plan, each on its own synthesizer, cut into random buffer
// sizes (ragged and empty ones included) at an odd address. When mixTurns is set the block side
// hands some buffers to the per-frame form and feeds some frames through FirStep by hand, and
// must still follow the per-frame side.
Tally CompareWithPerFrameForm(const Segment* plan, std::size_t planSize, unsigned seed,
                              bool mixTurns) {
  Tally t;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::int32_t> sizes(-8, 30000);
  std::uniform_int_distribution<int> turn(0, 5);
  std::vector<std::uint8_t> slotA(30008), slotB(30008);
  auto blockSynth = std::make_unique<TwoToneSynth>();
  auto perFrameSynth = std::make_unique<TwoToneSynth>();
  TwoToneState& block = blockSynth->State();
  TwoToneState& perFrame = perFrameSynth->State();
  std::int64_t at = 0;
  for (std::size_t s = 0; s < planSize; ++s) {
    const Segment& seg = plan[s];
    for (TwoToneSynth* synth : {blockSynth.get(), perFrameSynth.get()}) {
      synth->Design(seg.delay, 48000);
      TwoToneState& st = synth->State();
      for (int k = 0; k < kTaps; ++k) {
        st.coef1[k] *= seg.coefScale;
        st.coef2[k] *= seg.coefScale;
      }
      if (seg.nanTap) st.coef2[17] = std::numeric_limits<double>::quiet_NaN();
      st.tones.freq1 = seg.f1;
      st.tones.ampl1 = seg.a1;
      st.tones.freq2 = seg.f2;
      st.tones.ampl2 = seg.a2;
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

      // A frame straight through FirStep, the left line stepped once more beforehand, so that
      // the two write positions differ from then on.
      auto byHand = [&](TwoToneState& st, std::uint8_t* out) {
        const double x = 1000.0 * std::sin(static_cast<double>(at));
        FirStep(st.coef1, st.dline1, kTaps, 0.5 * x, st.rdpos);
        const double y = FirStep(st.coef1, st.dline1, kTaps, x, st.rdpos);
        const double z = FirStep(st.coef2, st.dline2, kTaps, -x, st.rdpos);
        dspfill::StoreSample(out, y);
        dspfill::StoreSample(out + 2, z);
      };
      std::fesetround(seg.rounding);
      std::int32_t frames = 0;
      if (how == 1) {
        EXPECT_TRUE(blockSynth->FillReference(slotA.data() + 1, sizeA));
      } else if (how == 2 && wanted >= 8) {
        byHand(block, slotA.data() + 1);
        frames = 1;
        sizeA = 4;
      } else {
        EXPECT_TRUE(blockSynth->Fill(slotA.data() + 1, sizeA));
      }
      if (how == 2 && wanted >= 8) {
        byHand(perFrame, slotB.data() + 1);
        sizeB = 4;
      } else {
        EXPECT_TRUE(perFrameSynth->FillReference(slotB.data() + 1, sizeB));
      }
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

TEST_P(BlockFill, FollowsThePerFrameFormOverALongVariedRun) {
  const Tally t = CompareWithPerFrameForm(kPlan, std::size(kPlan), 18u, false);
  std::printf(
      "kernel %s: %ld of %ld samples identical to the per-frame form, largest difference %ld\n",
      Name(), t.identical, t.samples, t.worst);
  ASSERT_FALSE(HasFailure()) << Name();
  EXPECT_GE(static_cast<double>(t.identical), 0.99999 * static_cast<double>(t.samples)) << Name();
  EXPECT_GT(t.samples, 2 * 400000) << Name();
}

// FirStep, the per-frame form and the block form take turns on one stream, each picking up the
// delay lines, positions and read index where the other left them.
TEST_P(BlockFill, TakesTurnsWithFirStepAndThePerFrameForm) {
  const Tally t = CompareWithPerFrameForm(kPlan, 4, 99u, true);
  ASSERT_FALSE(HasFailure()) << Name();
  EXPECT_GE(static_cast<double>(t.identical), 0.99999 * static_cast<double>(t.samples));
  EXPECT_GT(t.samples, 200000);
}

// The filter inputs a buffer leaves in the delay lines are 16000 sin and 16000 cos of the frames'
// angles: compare them with long double sines of the exact angles, phase * 6.28 / 4294967295,
// all over the circle, the ends of the phase range included.
TEST_P(BlockFill, SinesAndCosinesAreWithinTwoUlps) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> phase;
  const double bound = 16000.0 * 2.0 * std::numeric_limits<double>::epsilon();
  double worst = 0.0;
  std::vector<std::uint8_t> slot(4 * kTaps);
  auto synth = std::make_unique<TwoToneSynth>();
  TwoToneState& st = synth->State();
  for (int run = 0; run < 400; ++run) {
    synth->Reset();
    std::uint32_t start = phase(gen);
    std::int32_t freq = static_cast<std::int32_t>(phase(gen) % 48001) - 24000;
    if (run < 6) {
      // Phase 0 upwards, the top of the range downwards, and steps across the quadrants.
      const std::uint32_t starts[] = {0u,          4294967295u, 1073741823u,
                                      2147483648u, 3221225472u, 4294966000u};
      start = starts[run];
      freq = run % 2 == 0 ? 1 : -1;
    }
    st.tones.phase1 = start;
    st.tones.freq1 = freq;
    st.tones.ampl1 = 100;
    std::int32_t size = 4 * kTaps;
    synth->Fill(slot.data(), size);
    // A full line: frame i sits at position i.
    for (int i = 0; i < kTaps; ++i) {
      const std::uint32_t p =
          start + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(freq) * 89478u;
      const long double theta = static_cast<long double>(p) * 6.28L / 4294967295.0L;
      const long double s = 16000.0L * std::sin(theta);
      const long double c = 16000.0L * std::cos(theta);
      const double es = static_cast<double>(std::fabs(st.dline1[i] - s));
      const double ec = static_cast<double>(std::fabs(st.dline2[i] - c));
      worst = std::max({worst, es, ec});
      ASSERT_LE(es, bound) << Name() << " phase " << p;
      ASSERT_LE(ec, bound) << Name() << " phase " << p;
    }
  }
  std::printf("kernel %s: largest error of 16000 sin/cos %.3g (%.2f x 16000 epsilon)\n", Name(),
              worst, worst / (16000.0 * std::numeric_limits<double>::epsilon()));
}

// A delay line whose position is not a plain integer (nothing here leaves one) is still run the
// way FirStep runs it.
TEST_P(BlockFill, OddWritePositionIsHandledAsFirStepDoes) {
  for (double odd : {100.5, 7.25, 99.5}) {
    auto block = std::make_unique<TwoToneSynth>();
    block->Design(50, 48000);
    block->State().tones.freq1 = 900;
    block->State().tones.ampl1 = 100;
    block->State().dline1[kTaps] = odd;
    auto perFrame = std::make_unique<TwoToneSynth>();
    perFrame->State() = block->State();
    std::vector<std::uint8_t> a(4 * 300), b(4 * 300);
    std::int32_t size = 4 * 300;
    block->Fill(a.data(), size);
    perFrame->FillReference(b.data(), size);
    EXPECT_EQ(a, b) << odd;
    ExpectSameState(block->State(), perFrame->State(), "position " + std::to_string(odd));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BlockFill,
                         ::testing::Values(Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512),
                         [](const ::testing::TestParamInfo<Kernel>& info) {
                           return std::string(dspfill::KernelName(info.param));
                         });

}  // namespace
