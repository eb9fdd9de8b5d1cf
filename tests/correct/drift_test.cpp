// The live corrector's clock follower on two simulated clocks: an input device that delivers
// periods of its own size at its own pace, an output device that asks for periods of another
// size at another pace, the ring between them. The follower must find the difference of the
// clocks, keep the ring at its target, and never let it run dry once started; and what it
// resamples must stay the signal it was given.
#include "correct/drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "correct/framering.h"

namespace {

using iqtone::correct::DriftFollower;
using iqtone::correct::DriftResampler;
using iqtone::correct::FrameRing;

TEST(DriftFollower, FollowsTheClocksWithoutAGap) {
  struct Case {
    double ppm;           // how much faster the input's clock runs
    std::size_t in, out;  // frames per period
  };
  constexpr double kRate = 48000;
  for (const Case c : {Case{0, 256, 256}, Case{100, 240, 256}, Case{-100, 1024, 240},
                       Case{500, 480, 441}, Case{-300, 256, 1024}, Case{-1000, 256, 256}}) {
    SCOPED_TRACE("drift " + std::to_string(c.ppm) + " ppm, periods " + std::to_string(c.in) +
                 " / " + std::to_string(c.out));
    FrameRing ring(48000);
    DriftFollower follower(static_cast<std::int32_t>(kRate));
    DriftResampler resampler;
    const double target = static_cast<double>(c.in + c.out) + 96;
    std::vector<float> in(2 * c.in), out(2 * c.out);
    double tIn = 0, tOut = 0;
    std::size_t produced = 0, short_ = 0, pulls = 0;
    double worstError = 0;
    bool primed = false;
    const double seconds = 120;
    while (tOut < seconds) {
      if (tIn <= tOut) {  // the input's period ends first: its frames, a tone at 1 kHz
        for (std::size_t i = 0; i < c.in; ++i, ++produced) {
          const double p = 2 * std::numbers::pi * 1000 * produced / kRate;
          in[2 * i] = static_cast<float>(0.5 * std::sin(p));
          in[2 * i + 1] = static_cast<float>(0.5 * std::cos(p));
        }
        ASSERT_EQ(ring.write(in.data(), c.in), c.in);
        tIn += c.in / (kRate * (1 + c.ppm * 1e-6));
        continue;
      }
      const double fill = static_cast<double>(ring.available() + resampler.held());
      if (!primed) {
        primed = fill >= target;  // as the corrector starts: what came beyond the target is dropped
        if (primed)
          follower.reset(fill -
                         static_cast<double>(ring.skip(static_cast<std::size_t>(fill - target))));
      } else {
        const std::size_t got = resampler.pull(ring, out.data(), c.out, follower.ratio());
        if (got < c.out) ++short_;
        follower.update(fill, target, c.out);
        ++pulls;
        if (tOut > seconds - 20) worstError = std::max(worstError, std::abs(fill - target));
      }
      tOut += c.out / kRate;
    }
    EXPECT_EQ(short_, 0u) << "the ring ran dry " << short_ << " times in " << pulls << " pulls";
    // The drift it says: within 5 ppm and 1 % where the periods are alike; where the output's
    // period is four of the input's, the estimate still swings slowly about the drift after two
    // minutes (within a third of it).
    EXPECT_NEAR(follower.driftPpm(), c.ppm,
                c.out > 2 * c.in ? std::abs(c.ppm) / 3 : 5.0 + std::abs(c.ppm) / 100);
    // In the last 20 s the ring stays within the two periods of its target.
    EXPECT_LT(worstError, static_cast<double>(c.in + c.out)) << worstError;
    // The resampled tone keeps its level (1 kHz, well inside the interpolator's flat band).
    double power = 0;
    for (std::size_t i = 0; i < c.out; ++i)
      power += out[2 * i] * out[2 * i] + out[2 * i + 1] * out[2 * i + 1];
    EXPECT_NEAR(std::sqrt(power / c.out), 0.5, 0.002);
  }
}

// A pair of scripted clocks, the corrector's start included (silence until the ring holds its
// target, what came beyond it dropped): the tone's frequency as it leaves, second by second,
// measured on the frames themselves (left sin, right cos: the phase is atan2 of the two).
struct ClockRun {
  std::vector<double> ppmOff;  // each second's frequency against the input's, ppm
  std::vector<double> said;    // the follower's drift at the end of each second
  std::size_t shortPulls = 0;
};

// wander: the input's deliveries come up to that many seconds late, more and less over 10 s (as
// a server's null sink lets its monitor's fill wander on one clock).
ClockRun RunClocks(double ppm, std::size_t inPeriod, std::size_t outPeriod, double seconds,
                   double wander) {
  constexpr double kRate = 48000, kHz = 1000;
  FrameRing ring(48000);
  DriftFollower follower(static_cast<std::int32_t>(kRate));
  DriftResampler resampler;
  const double target = static_cast<double>(inPeriod + outPeriod) + 96;
  std::vector<float> in(2 * inPeriod), out(2 * outPeriod);
  // The two devices start at an arbitrary phase of their periods.
  double tIn = 0.37 * static_cast<double>(inPeriod) / kRate, tOut = 0;
  std::size_t produced = 0, played = 0;
  bool primed = false;
  double phase = 0, secondStart = 0, lastAngle = 0, lastPush = 0;
  ClockRun run;
  const auto late = [wander](double t) {
    return wander * (1 - std::abs(2 * (t / 10 - std::floor(t / 10)) - 1));
  };
  while (tOut < seconds) {
    if (tIn + late(tIn) <= tOut) {
      for (std::size_t i = 0; i < inPeriod; ++i, ++produced) {
        const double p = 2 * std::numbers::pi * kHz * static_cast<double>(produced) / kRate;
        in[2 * i] = static_cast<float>(0.5 * std::sin(p));
        in[2 * i + 1] = static_cast<float>(0.5 * std::cos(p));
      }
      ring.write(in.data(), inPeriod);
      lastPush = tIn + late(tIn);
      tIn += static_cast<double>(inPeriod) / (kRate * (1 + ppm * 1e-6));
      continue;
    }
    const double held = static_cast<double>(ring.available() + resampler.held());
    const double fill =
        iqtone::correct::ArrivalFill(held, static_cast<double>(inPeriod), tOut - lastPush, kRate);
    tOut += static_cast<double>(outPeriod) / kRate;
    if (!primed) {
      if (held >= target) {
        primed = true;
        follower.reset(fill -
                       static_cast<double>(ring.skip(static_cast<std::size_t>(held - target))));
      }
      continue;
    }
    const std::size_t got = resampler.pull(ring, out.data(), outPeriod, follower.ratio());
    if (got < outPeriod) ++run.shortPulls;
    follower.update(fill, target, outPeriod);
    for (std::size_t i = 0; i < got; ++i, ++played) {
      const double angle = std::atan2(out[2 * i], out[2 * i + 1]);
      double step = angle - lastAngle;
      step -= 2 * std::numbers::pi * std::round(step / (2 * std::numbers::pi));
      if (played > 4) phase += step;  // past the interpolator's first frames of silence
      lastAngle = angle;
      if (played > 4 && (played - 4) % static_cast<std::size_t>(kRate) == 0) {
        const double hz = (phase - secondStart) / (2 * std::numbers::pi);
        run.ppmOff.push_back((hz / kHz - 1) * 1e6);
        run.said.push_back(follower.driftPpm());
        secondStart = phase;
      }
    }
  }
  return run;
}

// On one clock the tone leaves at the frequency it came at from the first second on, whatever the
// periods (what the start leaves in the ring is latency, not drift); on two clocks the follower
// finds the difference without a gap and plays the tone at its true frequency on the output's
// clock. The drift it says moves by 20 ppm at most once after its first 20 s, as the corrector
// says a new drift line.
TEST(DriftFollower, TellsTheStartFromTheClocks) {
  struct Case {
    double ppm;
    std::size_t in, out;
    double wander = 0;  // seconds
  };
  constexpr double kSeconds = 100;
  for (const Case c : {Case{0, 1024, 1024}, Case{0, 1024, 256}, Case{0, 256, 1024},
                       Case{0, 441, 480}, Case{0, 240, 1024, 0.005}, Case{100, 1024, 256},
                       Case{-100, 256, 1024}, Case{500, 1024, 1024}, Case{-500, 480, 441}}) {
    SCOPED_TRACE("drift " + std::to_string(c.ppm) + " ppm, periods " + std::to_string(c.in) +
                 " / " + std::to_string(c.out) + ", wander " + std::to_string(c.wander) + " s");
    const ClockRun run = RunClocks(c.ppm, c.in, c.out, kSeconds, c.wander);
    ASSERT_GE(run.ppmOff.size(), static_cast<std::size_t>(kSeconds) - 3);
    EXPECT_EQ(run.shortPulls, 0u) << "the ring ran dry";
    std::size_t lines = 0;
    double lastSaid = 0;
    for (std::size_t s = 0; s < run.ppmOff.size(); ++s) {
      // The output's frequency against the input's: the input's clock is faster by ppm, so on
      // the output's clock the tone is that much higher.
      const double off = run.ppmOff[s] - c.ppm;
      if (c.ppm == 0) {
        EXPECT_NEAR(off, 0.0, 2.0) << "second " << s + 1;
      } else if (s >= 75) {
        EXPECT_NEAR(off, 0.0, 3.0) << "second " << s + 1;
        EXPECT_NEAR(run.said[s], c.ppm, 3.0) << "second " << s + 1;
      }
      if (s >= 20 && (lines == 0 || std::abs(run.said[s] - lastSaid) > 20)) {
        ++lines;
        lastSaid = run.said[s];
      }
    }
    EXPECT_LE(lines, 1u);
  }
}

// The resampler carries its frames and its phase from pull to pull: how the output is asked for
// (one frame at a time, odd sizes, long pulls, pulls that find the ring dry) changes nothing.
TEST(DriftResampler, GivesTheSameFramesWhateverThePulls) {
  constexpr std::size_t kFrames = 6000;
  std::vector<float> in(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    in[2 * i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    in[2 * i + 1] = static_cast<float>(std::cos(0.013 * static_cast<double>(i)));
  }
  const auto run = [&](std::size_t pullSize, std::size_t feedSize) {
    FrameRing ring(2 * kFrames);
    DriftResampler resampler;
    std::vector<float> out, chunk(2 * pullSize);
    std::size_t fed = 0;
    while (out.size() < 2 * 5000) {
      if (fed < kFrames) {
        const std::size_t n = std::min(feedSize, kFrames - fed);
        ring.write(in.data() + 2 * fed, n);
        fed += n;
      }
      const std::size_t got = resampler.pull(ring, chunk.data(), pullSize, 1.0003);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(2 * got));
    }
    out.resize(2 * 5000);
    return out;
  };
  const std::vector<float> reference = run(5000, kFrames);
  for (const auto& [pull, feed] :
       {std::pair<std::size_t, std::size_t>{1, 3}, {7, 5}, {1000, 300}, {256, 256}}) {
    SCOPED_TRACE("pulls of " + std::to_string(pull) + ", fed " + std::to_string(feed));
    EXPECT_EQ(run(pull, feed), reference);
  }
  // And it is the signal, three frames late (the cubic waits for the frames after the point).
  EXPECT_NEAR(reference[2 * 2000], std::sin(0.01 * (2000 * 1.0003 - 3)), 1e-4);
}

}  // namespace
