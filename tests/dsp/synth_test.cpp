// The fill routine: buffer contract, the two-tone I/Q signal measured on the output, and the
// continuity of the stream across buffers.
#include <cstring>
#include <numbers>
#include <random>

#include "dsp_test_support.h"

namespace {

using dsptest::ComplexToneAt;
using dsptest::kRate;
using dsptest::kTaps;
using dsptest::PhaseDiff;
using dsptest::Render;
using dsptest::SignalChainTest;
using dsptest::Stereo;
using dsptest::ToneAt;

constexpr double kTrueFrequencyRatio = 0.99999458;  // 89478 phase steps per Hz and frame
constexpr std::size_t kSettle = 2 * kTaps;          // frames until the filters are full

// Phase after n frames at f Hz from phase 0, wrapped modulo 2^32, in plain 64-bit arithmetic.
std::uint32_t PhaseAfter(std::int64_t frames, std::int64_t f) {
  const std::int64_t turn = std::int64_t{1} << 32;
  std::int64_t p = (frames % turn) * ((f * 89478) % turn) % turn;
  if (p < 0) p += turn;
  return static_cast<std::uint32_t>(p);
}

struct Snapshot {
  ToneState tone;
  std::vector<double> lines;
  static Snapshot Take() {
    Snapshot s{toneState, {}};
    s.lines.assign(std::begin(dline1), std::end(dline1));
    s.lines.insert(s.lines.end(), std::begin(dline2), std::end(dline2));
    return s;
  }
  void Restore() const {
    toneState = tone;
    std::copy(lines.begin(), lines.begin() + 1001, dline1);
    std::copy(lines.begin() + 1001, lines.end(), dline2);
  }
  bool operator==(const Snapshot& o) const {
    return tone.phase1 == o.tone.phase1 && tone.phase2 == o.tone.phase2 &&
           tone.freq1 == o.tone.freq1 && tone.freq2 == o.tone.freq2 && tone.ampl1 == o.tone.ampl1 &&
           tone.ampl2 == o.tone.ampl2 && lines == o.lines;
  }
};

class FillRoutine : public SignalChainTest {
 protected:
  // A running generator: both tones on, a delay set, some history in the delay lines.
  void StartBusyStream() {
    DesignFilterPair(137, 48000, coef1, coef2);
    toneState.freq1 = 1000;
    toneState.ampl1 = 80;
    toneState.freq2 = -7000;
    toneState.ampl2 = 20;
    Render(333);
  }
};

TEST_F(FillRoutine, SizeBelowOneFrameWritesNothing) {
  StartBusyStream();
  for (std::int32_t size : {-2147483647 - 1, -9, -4, -3, -1, 0, 1, 2, 3}) {
    std::vector<std::uint8_t> buffer(64, 0xA5);
    const Snapshot before = Snapshot::Take();
    std::int32_t inout = size;
    EXPECT_TRUE(FillTwoToneBuffer(buffer.data(), inout)) << size;
    EXPECT_EQ(inout, size);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xA5; }))
        << size;
    EXPECT_TRUE(Snapshot::Take() == before) << "state moved for size " << size;
  }
}

// A ragged size fills its whole frames, exactly as the next lower multiple of 4 would, keeps the
// trailing bytes and plays the whole slot.
TEST_F(FillRoutine, RaggedSizeLeavesTheTailBytes) {
  StartBusyStream();
  for (std::int32_t tail : {1, 2, 3}) {
    const std::int32_t frames = 250 + tail;
    const Snapshot start = Snapshot::Take();

    std::vector<std::uint8_t> ragged(4 * frames + 16, 0x5A);
    std::int32_t size = 4 * frames + tail;
    EXPECT_TRUE(FillTwoToneBuffer(ragged.data(), size));
    EXPECT_EQ(size, 4 * frames + tail);
    const Snapshot afterRagged = Snapshot::Take();

    start.Restore();
    std::vector<std::uint8_t> whole(4 * frames);
    std::int32_t wholeSize = 4 * frames;
    FillTwoToneBuffer(whole.data(), wholeSize);
    EXPECT_TRUE(Snapshot::Take() == afterRagged);

    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), ragged.begin())) << "tail " << tail;
    for (std::size_t i = 4 * frames; i < ragged.size(); ++i) {
      ASSERT_EQ(ragged[i], 0x5A) << "byte " << i << " with tail " << tail;
    }
  }
}

// Signed 16-bit little-endian, left then right, at any byte address; the first frame after start
// uses phase 0 and the phases advance after it.
TEST_F(FillRoutine, FrameLayoutAtAnUnalignedAddress) {
  coef1[0] = 1.0;  // pass-through filters show the synthesizer's own samples
  coef2[0] = 1.0;
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  std::uint8_t raw[9];
  std::fill(std::begin(raw), std::end(raw), 0xEE);
  std::int32_t size = 4;
  EXPECT_TRUE(FillTwoToneBuffer(raw + 1, size));
  const std::uint8_t first[] = {0x00, 0x00, 0x80, 0x3E};  // sin 0 = 0, cos 0 -> 16000
  EXPECT_EQ(std::memcmp(raw + 1, first, 4), 0);
  EXPECT_EQ(raw[0], 0xEE);
  EXPECT_EQ(raw[5], 0xEE);
  EXPECT_EQ(toneState.phase1, 1000u * 89478u);
  EXPECT_EQ(toneState.phase2, 0u);

  // Half a turn: cos -> -16000 = 0xC180, sin of just over 3.14 -> 25.
  std::fill(std::begin(dline1), std::end(dline1), 0.0);
  std::fill(std::begin(dline2), std::end(dline2), 0.0);
  toneState.freq1 = 0;
  toneState.phase1 = 0x80000000u;
  size = 4;
  EXPECT_TRUE(FillTwoToneBuffer(raw + 3, size));
  const std::uint8_t half[] = {0x19, 0x00, 0x80, 0xC1};
  EXPECT_EQ(std::memcmp(raw + 3, half, 4), 0);
  EXPECT_EQ(raw[7], 0xEE);
}

TEST_F(FillRoutine, SilentWhileTheFiltersAreUndesigned) {
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  toneState.freq2 = -300;
  toneState.ampl2 = 100;
  const Stereo s = Render(11000);
  EXPECT_TRUE(std::all_of(s.left.begin(), s.left.end(), [](int v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(s.right.begin(), s.right.end(), [](int v) { return v == 0; }));
  EXPECT_EQ(toneState.phase1, PhaseAfter(11000, 1000));  // the phases run all the same
  EXPECT_EQ(toneState.phase2, PhaseAfter(11000, -300));
}

TEST_F(FillRoutine, OneKilohertzIsSineLeftCosineRightWithTheRightLeading) {
  DesignFilterPair(0, 48000, coef1, coef2);
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  const Stereo s = Render(48000);
  const auto [lmin, lmax] = std::minmax_element(s.left.begin() + kSettle, s.left.end());
  const auto [rmin, rmax] = std::minmax_element(s.right.begin() + kSettle, s.right.end());
  EXPECT_NEAR(*lmax, 16000, 12);
  EXPECT_NEAR(*lmin, -16000, 12);
  EXPECT_NEAR(*rmax, 16000, 12);
  EXPECT_NEAR(*rmin, -16000, 12);

  // 48 frames a period: the right channel is the left one a quarter period (12 frames) later.
  for (std::size_t n = kSettle; n + 12 < s.size(); ++n) {
    ASSERT_NEAR(s.right[n], s.left[n + 12], 80) << "frame " << n;
  }
  const double f = 1000 * kTrueFrequencyRatio;
  const double lead =
      PhaseDiff(ToneAt(s.right, f, kSettle, s.size()), ToneAt(s.left, f, kSettle, s.size()));
  EXPECT_NEAR(lead, std::numbers::pi / 2, 0.003);
}

// The accumulator's 89478 steps per Hz make every tone about 5.4 ppm low, whatever its sign.
TEST_F(FillRoutine, FrequencyMeasuredFromZeroCrossings) {
  for (std::int32_t f : {1000, -440, 12345}) {
    dsptest::ResetSignalChain();
    DesignFilterPair(-60, 48000, coef1, coef2);
    toneState.freq2 = f;
    toneState.ampl2 = 70;
    const Stereo s = Render(4 * 48000);
    const double expected = std::abs(f) * kTrueFrequencyRatio;
    const double left = dsptest::ZeroCrossingFrequency(s.left, kSettle, s.size());
    const double right = dsptest::ZeroCrossingFrequency(s.right, kSettle, s.size());
    EXPECT_NEAR(left / expected, 1.0, 4e-7) << f << " Hz measured " << left;
    EXPECT_NEAR(right / expected, 1.0, 4e-7) << f << " Hz measured " << right;
  }
}

// From phase 0, -f gives the right channel of +f and its left channel inverted (up to the
// 0.0032 rad by which 6.28 falls short of a full turn, about 51 at full scale).
TEST_F(FillRoutine, NegativeFrequencyMirrorsThePositiveOne) {
  for (std::int32_t f : {1000, 7777, 24000}) {
    dsptest::ResetSignalChain();
    DesignFilterPair(0, 48000, coef1, coef2);
    toneState.freq1 = f;
    toneState.ampl1 = 100;
    const Stereo pos = Render(9600);
    dsptest::ResetSignalChain();
    DesignFilterPair(0, 48000, coef1, coef2);
    toneState.freq1 = -f;
    toneState.ampl1 = 100;
    const Stereo neg = Render(9600);
    for (std::size_t n = 0; n < pos.size(); ++n) {
      ASSERT_NEAR(neg.right[n], pos.right[n], 60) << f << " Hz frame " << n;
      ASSERT_NEAR(neg.left[n], -pos.left[n], 60) << f << " Hz frame " << n;
    }
  }
}

// As a complex signal (right + i left) each tone sits at its signed frequency with nothing at
// its image, and the two tones add.
TEST_F(FillRoutine, TwoTonesAtTheirSignedFrequencies) {
  DesignFilterPair(0, 48000, coef1, coef2);
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  toneState.freq2 = -3000;
  toneState.ampl2 = 50;
  const Stereo s = Render(48000);
  auto at = [&](double f) {
    return std::abs(ComplexToneAt(s, f * kTrueFrequencyRatio, kSettle, s.size()));
  };
  EXPECT_NEAR(at(1000), 16000, 20);
  EXPECT_NEAR(at(-3000), 8000, 10);
  EXPECT_LT(at(-1000), 16);  // images at least 60 dB down
  EXPECT_LT(at(3000), 16);
  EXPECT_LT(at(2000), 16);
  const auto [mn, mx] = std::minmax_element(s.right.begin() + kSettle, s.right.end());
  EXPECT_GT(*mx, 23000);
  EXPECT_LE(*mx, 24000 + 20);
  EXPECT_LT(*mn, -23000);
}

TEST_F(FillRoutine, AmplitudeIsAPercentageOfSixteenThousand) {
  for (std::int32_t ampl : {100, 50, 33, 1, 0}) {
    dsptest::ResetSignalChain();
    DesignFilterPair(0, 48000, coef1, coef2);
    toneState.freq1 = -2000;
    toneState.ampl1 = ampl;
    const Stereo s = Render(24000);
    const double measured =
        std::abs(ComplexToneAt(s, -2000 * kTrueFrequencyRatio, kSettle, s.size()));
    EXPECT_NEAR(measured, 160.0 * ampl, 1.0 + 0.002 * 160 * ampl) << ampl << " %";
  }
}

// Both tones go through the same formula: tone 2 alone is tone 1 alone, sample for sample.
TEST_F(FillRoutine, EitherToneSlotGivesTheSameStream) {
  DesignFilterPair(-99, 48000, coef1, coef2);
  toneState.freq1 = 4321;
  toneState.ampl1 = 77;
  const Stereo one = Render(6000);
  dsptest::ResetSignalChain();
  DesignFilterPair(-99, 48000, coef1, coef2);
  toneState.freq2 = 4321;
  toneState.ampl2 = 77;
  const Stereo two = Render(6000);
  EXPECT_EQ(one.left, two.left);
  EXPECT_EQ(one.right, two.right);
  EXPECT_NE(one.left, std::vector<int>(one.size(), 0));
}

// A 0 Hz tone holds the sine and cosine of the phase it was frozen at, through any delay.
TEST_F(FillRoutine, ZeroHertzIsAConstant) {
  struct Case {
    std::uint32_t phase;
    int left, right;  // with one tone at 100 %
    int tol;
  };
  for (const Case c : {Case{0u, 0, 16000, 0}, Case{0x40000000u, 16000, 13, 1},
                       Case{0x80000000u, 25, -16000, 1}, Case{0xC0000000u, -16000, -38, 1}}) {
    dsptest::ResetSignalChain();
    DesignFilterPair(-170, 48000, coef1, coef2);
    toneState.phase1 = c.phase;
    toneState.ampl1 = 100;
    const Stereo s = Render(3000);
    EXPECT_EQ(toneState.phase1, c.phase);
    for (std::size_t n = kTaps; n < s.size(); ++n) {
      ASSERT_NEAR(s.left[n], c.left, c.tol) << "phase " << c.phase << " frame " << n;
      ASSERT_NEAR(s.right[n], c.right, c.tol) << "phase " << c.phase << " frame " << n;
      ASSERT_EQ(s.left[n], s.left[kTaps]);
      ASSERT_EQ(s.right[n], s.right[kTaps]);
    }
  }
}

TEST_F(FillRoutine, TailDiesWithinOneFilterLengthAfterMuting) {
  DesignFilterPair(150, 48000, coef1, coef2);
  toneState.freq1 = 5000;
  toneState.ampl1 = 100;
  toneState.freq2 = -11000;
  toneState.ampl2 = 100;
  Render(1000);
  toneState.ampl1 = 0;
  toneState.ampl2 = 0;
  const Stereo s = Render(1000, 4 * 37);
  int lastNonZero = -1;
  for (std::size_t n = 0; n < s.size(); ++n) {
    if (s.left[n] != 0 || s.right[n] != 0) lastNonZero = static_cast<int>(n);
  }
  EXPECT_GE(lastNonZero, 40) << "the filters still carry the earlier samples";
  EXPECT_LT(lastNonZero, kTaps - 1);
}

// The right channel's delay filter shifts it in time against the left: the quarter-period lead
// of the cosine plus 2 pi f times the set delay.
TEST_F(FillRoutine, DelayShiftsTheRightChannelInTime) {
  for (std::int32_t delay : {200, -200, 57}) {
    for (std::int32_t f : {1000, 10000, -5000}) {
      dsptest::ResetSignalChain();
      DesignFilterPair(delay, 48000, coef1, coef2);
      toneState.freq1 = f;
      toneState.ampl1 = 100;
      const Stereo s = Render(24000);
      const double ft = std::abs(f) * kTrueFrequencyRatio;  // measured as a real tone
      const double lead =
          PhaseDiff(ToneAt(s.right, ft, kSettle, s.size()), ToneAt(s.left, ft, kSettle, s.size()));
      const double quarter = f > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
      const double delayLead = 2 * std::numbers::pi * ft * delay * 1e-7;
      EXPECT_NEAR(std::remainder(lead - quarter - delayLead, 2 * std::numbers::pi), 0.0, 0.003)
          << "delay " << delay << " at " << f << " Hz";
    }
  }
}

// The phases and delay lines run on from buffer to buffer: the stream is the same however the
// playback cuts it, ragged sizes included.
TEST_F(FillRoutine, StreamIsIndependentOfHowItIsCut) {
  auto start = [] {
    dsptest::ResetSignalChain();
    DesignFilterPair(-137, 48000, coef1, coef2);
    toneState.freq1 = -1234;
    toneState.ampl1 = 60;
    toneState.freq2 = 23456;
    toneState.ampl2 = 40;
  };
  const std::int64_t frames = 3 * 48000;
  start();
  const Stereo whole = Render(frames, 4 * static_cast<std::int32_t>(frames));
  const Snapshot endWhole = Snapshot::Take();

  start();
  Stereo cut;
  std::mt19937 gen(2024);
  std::uniform_int_distribution<std::int32_t> bytes(0, 9000);
  std::vector<std::uint8_t> slot(9004);
  while (static_cast<std::int64_t>(cut.size()) < frames) {
    std::int32_t size = bytes(gen);
    size = std::min<std::int32_t>(size, static_cast<std::int32_t>(4 * (frames - cut.size())) + 3);
    ASSERT_TRUE(FillTwoToneBuffer(slot.data(), size));
    dsptest::AppendFrames(cut, slot.data(), size / 4);
  }
  EXPECT_EQ(cut.left, whole.left);
  EXPECT_EQ(cut.right, whole.right);
  EXPECT_TRUE(Snapshot::Take() == endWhole);
}

// A redesign with the same delay is inaudible: the delay lines keep their samples.
TEST_F(FillRoutine, RedesignKeepsTheStreamRunning) {
  auto start = [] {
    dsptest::ResetSignalChain();
    DesignFilterPair(88, 48000, coef1, coef2);
    toneState.freq1 = 3000;
    toneState.ampl1 = 100;
  };
  start();
  const Stereo straight = Render(2000);
  start();
  Stereo redesigned = Render(1000);
  DesignFilterPair(88, 48000, coef1, coef2);
  const Stereo rest = Render(1000);
  redesigned.left.insert(redesigned.left.end(), rest.left.begin(), rest.left.end());
  redesigned.right.insert(redesigned.right.end(), rest.right.begin(), rest.right.end());
  EXPECT_EQ(redesigned.left, straight.left);
  EXPECT_EQ(redesigned.right, straight.right);
}

// The accumulators wrap modulo 2^32: at +-24000 Hz each frame turns the phase by nearly half a
// cycle, and out-of-range settings wrap the same way instead of overflowing.
TEST_F(FillRoutine, PhasesWrapAroundTheAccumulator) {
  for (std::int32_t f : {24000, -24000, 30000, -2147483647 - 1, 2147483647}) {
    dsptest::ResetSignalChain();
    toneState.freq1 = f;
    toneState.freq2 = -(f / 3);
    for (std::int64_t frames : {1, 2, 3, 1000}) {
      std::vector<std::uint8_t> slot(4000);
      std::int32_t size = static_cast<std::int32_t>(4 * frames);
      const std::uint32_t p1 = toneState.phase1;
      const std::uint32_t p2 = toneState.phase2;
      FillTwoToneBuffer(slot.data(), size);
      EXPECT_EQ(static_cast<std::uint32_t>(toneState.phase1 - p1), PhaseAfter(frames, f))
          << f << " Hz, " << frames << " frames";
      EXPECT_EQ(static_cast<std::uint32_t>(toneState.phase2 - p2), PhaseAfter(frames, -(f / 3)));
    }
  }
  // Forwards then backwards by the same number of frames lands exactly where it started.
  dsptest::ResetSignalChain();
  toneState.phase1 = 123456789u;
  toneState.freq1 = 24000;
  Render(4801);
  toneState.freq1 = -24000;
  Render(4801);
  EXPECT_EQ(toneState.phase1, 123456789u);
}

TEST_F(FillRoutine, FullScaleFrequencyIsStillAToneNearNyquist) {
  DesignFilterPair(0, 48000, coef1, coef2);
  toneState.freq1 = -24000;
  toneState.ampl1 = 100;
  const Stereo s = Render(48000);
  const double f = -24000 * kTrueFrequencyRatio;
  // The zero-delay filter passes 24 kHz at about 0.975.
  EXPECT_NEAR(std::abs(ComplexToneAt(s, f, kSettle, s.size())), 0.975 * 16000, 100);
}

}  // namespace
