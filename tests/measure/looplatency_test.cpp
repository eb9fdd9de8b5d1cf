// The loop's latency from signals made here from formulas: a generated stream and its recording
// delayed by a known time, with the recording's clock off, with noise, and a periodic two-tone
// whose repeated correlation peaks a prior or a marked change resolves.
#include "measure/looplatency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "measure/fftplan.h"

namespace {

using iqtone::dsp::FrameStamp;
using iqtone::measure::FftPlan;
using iqtone::measure::FrameZeroSeconds;
using iqtone::measure::LatencyInput;
using iqtone::measure::LatencyReading;
using iqtone::measure::MeasureLoopLatency;

constexpr double kRate = 48000;
constexpr double kPi = std::numbers::pi;
constexpr std::size_t kFrames = 96000;  // two seconds of each stream

// A signal of time in seconds, complex (right + i left).
using Signal = std::function<std::complex<double>(double)>;

// Many tones at frequencies and phases no formula relates: no envelope repeats within seconds.
Signal ManyTones() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> freq(-20000, 20000), phase(0, 2 * kPi);
  std::vector<std::pair<double, double>> tones;
  for (int i = 0; i < 64; ++i) tones.emplace_back(freq(gen), phase(gen));
  return [tones](double t) {
    std::complex<double> s;
    for (const auto& [f, p] : tones) s += 0.02 * std::polar(1.0, 2 * kPi * f * t + p);
    return s;
  };
}

// 700 + 1900 Hz: the envelope repeats every 1 / 1200 s, 40 frames. levelStep: tone 2 goes from
// half its level to all of it over 5 ms (raised cosine) from that time on.
Signal TwoTone(std::optional<double> levelStep = std::nullopt) {
  return [levelStep](double t) {
    double a2 = 0.4;
    if (levelStep) {
      const double x = std::clamp((t - *levelStep) / 0.005, 0.0, 1.0);
      a2 *= 0.5 + 0.5 * (0.5 - 0.5 * std::cos(kPi * x));
    }
    return 0.4 * std::polar(1.0, 2 * kPi * 700 * t) + a2 * std::polar(1.0, 2 * kPi * 1900 * t);
  };
}

struct Loop {
  double latency = 0.3;   // seconds
  double clockPpm = 0;    // the recording's clock against the generator's
  double noiseDb = -400;  // against the signal's power
  std::complex<double> gain{0.5, 0.3};
};

// Generated frame n at n / rate; recorded frame m at m / rate on the recording's own clock, of
// the signal as it left latency earlier. Both streams' frame 0 handed over at time 0.
struct Streams {
  std::vector<std::complex<float>> g, r;
};

Streams Make(const Signal& s, const Loop& loop) {
  Streams out{std::vector<std::complex<float>>(kFrames), std::vector<std::complex<float>>(kFrames)};
  std::mt19937 gen(3);
  std::normal_distribution<double> normal;
  double power = 0;
  for (std::size_t n = 0; n < kFrames; ++n) {
    const std::complex<double> v = s(n / kRate);
    out.g[n] = std::complex<float>(v);
    power += std::norm(v) / kFrames;
  }
  const double sigma = std::sqrt(power / 2 * std::pow(10.0, loop.noiseDb / 10));
  const double scale = 1.0 + loop.clockPpm * 1e-6;
  for (std::size_t m = 0; m < kFrames; ++m) {
    out.r[m] = std::complex<float>(loop.gain * s(m / kRate / scale - loop.latency) +
                                   sigma * std::complex<double>(normal(gen), normal(gen)));
  }
  return out;
}

// The latency of the recording's newest window's middle frame, as the two clocks have it.
double Expected(const Loop& loop, std::size_t window = 8192) {
  const double t = (kFrames - window / 2.0) / kRate;
  const double scale = 1.0 + loop.clockPpm * 1e-6;
  return t - (t / scale - loop.latency);
}

LatencyReading Measure(const Streams& s, std::optional<std::int64_t> prior = std::nullopt,
                       std::optional<std::uint64_t> mark = std::nullopt, double clockPpm = 0) {
  LatencyInput in;
  in.g = s.g.data();
  in.ng = s.g.size();
  in.r = s.r.data();
  in.nr = s.r.size();
  in.rate = kRate;
  in.priorLag = prior;
  in.mark = mark;
  in.recordingClockPpm = clockPpm;
  std::unique_ptr<FftPlan> plan;
  return MeasureLoopLatency(in, plan);
}

TEST(LoopLatency, FindsAKnownDelayWithTheClockOffAndNoise) {
  struct Case {
    const char* what;
    Loop loop;
  };
  const Case cases[] = {
      {"300 ms", {0.3, 0, -400}},
      {"12.5 ms", {0.0125, 0, -400}},
      {"870 ms", {0.87, 0, -400}},
      {"clock +200 ppm", {0.3, 200, -400}},
      {"clock -200 ppm", {0.3, -200, -400}},
      {"noise 10 dB below the signal", {0.3, 0, -10}},
      {"clock +200 ppm and noise", {0.45, 200, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LatencyReading r = Measure(Make(ManyTones(), c.loop));
    ASSERT_TRUE(r.seconds.has_value());
    EXPECT_EQ(r.by, LatencyReading::By::kOnePeak);
    EXPECT_NEAR(*r.seconds, Expected(c.loop), 2 / kRate);
  }
}

TEST(LoopLatency, SaysNothingWhenNothingCorrelatesOrTheLoopIsLonger) {
  Streams unrelated = Make(ManyTones(), Loop{});
  const Streams other = Make(TwoTone(), Loop{});
  unrelated.r = other.r;
  EXPECT_FALSE(Measure(unrelated).seconds.has_value());
  EXPECT_FALSE(Measure(Make(ManyTones(), Loop{1.5})).seconds.has_value());  // beyond 1 s
}

// A steady two-tone peaks every 40 frames: a prior within a quarter of that picks the peak; one
// further off, or none, leaves the latency unknown.
TEST(LoopLatency, APriorResolvesThePeriodOfASteadyTwoTone) {
  const Loop loop{0.3131, 150, -60};
  const Streams s = Make(TwoTone(), loop);
  EXPECT_FALSE(Measure(s).seconds.has_value());
  struct Case {
    double priorOffFrames;
    bool known;
  };
  for (const Case c : {Case{0, true}, Case{7, true}, Case{-8, true}, Case{20, false}}) {
    SCOPED_TRACE(c.priorOffFrames);
    // Both streams' frame 0 at time 0: the lag is -latency in frames.
    const auto prior = std::lround(-(Expected(loop) * kRate + c.priorOffFrames));
    const LatencyReading r = Measure(s, prior);
    ASSERT_EQ(r.seconds.has_value(), c.known);
    if (!c.known) continue;
    EXPECT_EQ(r.by, LatencyReading::By::kPrior);
    EXPECT_NEAR(*r.seconds, Expected(loop), 2 / kRate);
  }
}

// A change of level in the generated two-tone, marked where it was made, picks the one peak
// whose stretch of the recording holds the change in the same place.
TEST(LoopLatency, AMarkedChangeResolvesThePeriodWithoutAPrior) {
  const double step = 0.6;
  for (const Loop loop : {Loop{0.3131, 0, -60}, Loop{0.52, -200, -60}}) {
    SCOPED_TRACE(loop.latency);
    const Streams s = Make(TwoTone(step), loop);
    const LatencyReading r =
        Measure(s, std::nullopt, static_cast<std::uint64_t>(step * kRate), loop.clockPpm);
    ASSERT_TRUE(r.seconds.has_value());
    EXPECT_EQ(r.by, LatencyReading::By::kMark);
    EXPECT_NEAR(*r.seconds, Expected(loop), 3 / kRate);
  }
}

// Stretches of uneven size, each handed over as its last frame is due, a little late, and now
// and then much later (a thread woken late): frame 0's moment is the usual one, whatever the
// stretches' sizes and the late ones.
TEST(LoopLatency, FrameZeroIsTheUsualMomentOfTheStretchesEnds) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> size(200, 4800);
  std::uniform_real_distribution<double> late(0, 2e-4);
  const double zero = 12.5;
  std::vector<FrameStamp> stamps;
  std::uint64_t first = 1000000;
  for (int i = 0; i < 64; ++i) {
    const auto frames = static_cast<std::uint64_t>(size(gen));
    const double l = late(gen) + (i % 7 == 3 ? 0.02 : 0.0);
    const double at = zero + static_cast<double>(first + frames) / kRate + l;
    stamps.push_back({first, frames, static_cast<std::int64_t>(std::llround(at * 1e9))});
    first += frames;
  }
  const std::optional<double> z = FrameZeroSeconds(stamps, kRate);
  ASSERT_TRUE(z.has_value());
  EXPECT_GE(*z, zero);
  EXPECT_LE(*z, zero + 2e-4);
  EXPECT_FALSE(FrameZeroSeconds({}, kRate).has_value());
}

}  // namespace
