// Frames a server drops from a recording, found from the clock (ClockLoss), over delivery
// patterns played out by a small model of a record stream: a device whose clock may be off,
// writing in graph cycles into a server queue of limited size that drops what does not fit,
// and a reader that takes whole fragments ten times a second unless it stalls. The readings are
// what a server reports: the frames taken so far and those still queued, at the time they held.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/clockloss.h"

namespace {

using iqtone::audio::ClockLoss;

constexpr std::int64_t kNs = 1000000000;

struct Pattern {
  std::string name;
  std::int32_t rate = 48000;
  double seconds = 60;
  double ppm = 0;               // the device's clock against the system's
  std::int64_t cycle = 960;     // frames the device writes at a time
  std::int64_t fragment = 960;  // frames the reader takes at a time (whole ones only)
  double startDelay = 0;        // seconds before the device writes its first frame
  double queueSeconds = 10.9;   // what the server holds for the stream
  // The reader stalls (no readings, nothing taken) for stallFor seconds from stallAt.
  double stallAt = -1;
  double stallFor = 0;
  // The server keeps back every frame for burstFor seconds every burstEvery seconds, then hands
  // them over at once, and says nothing of holding them meanwhile.
  double burstEvery = 0;
  double burstFor = 0;
  double readingJitterMs = 0;  // readings arrive up to this much late (the times stay right)
};

struct Outcome {
  std::uint64_t dropped = 0;  // by the model server
  std::uint64_t found = 0;    // by the estimator
};

// A deterministic spread of jitter, the same on every run.
double Jitter(std::int64_t i) { return std::fmod(static_cast<double>(i) * 0.618034, 1.0); }

Outcome Play(const Pattern& p, ClockLoss& loss, double fromSeconds = 0) {
  Outcome out;
  const std::int64_t capacity = static_cast<std::int64_t>(p.queueSeconds * p.rate);
  std::int64_t written = 0, queued = 0, arrived = 0;
  const double step = 0.1;
  for (std::int64_t i = 0;; ++i) {
    const double t = i * step + Jitter(i) * p.readingJitterMs / 1000;
    if (t > p.seconds) break;
    // What the device has written by t, in whole cycles.
    const double running = std::max(0.0, t - p.startDelay);
    const auto produced =
        static_cast<std::int64_t>(running * p.rate * (1 + p.ppm * 1e-6)) / p.cycle * p.cycle;
    queued += produced - written;
    written = produced;
    if (queued > capacity) {
      out.dropped += static_cast<std::uint64_t>(queued - capacity);
      queued = capacity;
    }
    const bool stalled = t >= p.stallAt && t < p.stallAt + p.stallFor;
    if (stalled) continue;
    const bool bursting = p.burstEvery > 0 && std::fmod(t, p.burstEvery) < p.burstFor;
    if (!bursting) {
      const std::int64_t take = queued / p.fragment * p.fragment;
      arrived += take;
      queued -= take;
    }
    const auto ns = static_cast<std::int64_t>((fromSeconds + t) * kNs);
    out.found += loss.Observe(ns, arrived, bursting ? 0 : queued);
  }
  return out;
}

// Nothing counted where nothing was dropped; otherwise within 3 % (and a frame or two of
// rounding) of the truth.
void ExpectFound(const Pattern& p, const Outcome& o) {
  SCOPED_TRACE(p.name);
  if (o.dropped == 0) {
    EXPECT_EQ(o.found, 0u);
    return;
  }
  EXPECT_NEAR(static_cast<double>(o.found), static_cast<double>(o.dropped),
              0.03 * static_cast<double>(o.dropped) + 2);
}

TEST(ClockLoss, DeliveryPatterns) {
  std::vector<Pattern> cases;
  auto add = [&](Pattern p) { cases.push_back(p); };
  add({.name = "steady, 20 ms fragments"});
  add({.name = "steady at 384000, late readings",
       .rate = 384000,
       .cycle = 7680,
       .fragment = 7680,
       .readingJitterMs = 30});
  add({.name = "PipeWire graph of 8192 frames", .cycle = 8192, .fragment = 1024});
  add({.name = "held back 1.5 s every 10 s, unsaid", .burstEvery = 10, .burstFor = 1.5});
  add({.name = "first frame 1.95 s in, 50 ms after a reading", .startDelay = 1.95});
  add({.name = "card 200 ppm slow, an hour", .seconds = 3600, .ppm = -200, .cycle = 1024});
  add({.name = "card 200 ppm fast, an hour", .seconds = 3600, .ppm = 200, .cycle = 1024});
  add({.name = "reader stalls 1 s, within the queue", .stallAt = 20, .stallFor = 1});
  add({.name = "stall of 3 s at 384000 f32 (1.4 s held)",
       .rate = 384000,
       .seconds = 20,
       .cycle = 7680,
       .fragment = 7680,
       .queueSeconds = 1.365,
       .stallAt = 5,
       .stallFor = 3});
  add({.name = "stall of 14 s at 48000 f32 (10.9 s held)", .stallAt = 5, .stallFor = 14});
  add({.name = "stall of 3 s, drifting, in graph cycles",
       .seconds = 1800,
       .ppm = 200,
       .cycle = 8192,
       .fragment = 1024,
       .queueSeconds = 1,
       .stallAt = 900,
       .stallFor = 3});
  add({.name = "stall of 2.5 s, 1 s held",
       .seconds = 40,
       .queueSeconds = 1,
       .stallAt = 5,
       .stallFor = 2.5});
  for (const Pattern& p : cases) {
    ClockLoss loss(p.rate);
    const Outcome o = Play(p, loss);
    ExpectFound(p, o);
    EXPECT_EQ(loss.Lost(), o.found) << p.name;
  }
  // The stalls above are real: the model dropped what the servers drop.
  ClockLoss again(384000);
  EXPECT_GT(Play(cases[8], again).dropped, 600000u);
}

TEST(ClockLoss, RestartsForgetTheLevelButKeepTheCount) {
  // A recording started, paused, started again (the device taking its time each time), with a
  // stall in the second run: each run has its own level, and the count goes on.
  const Pattern first{.name = "first run", .seconds = 10, .startDelay = 1.9};
  const Pattern second{.name = "second run",
                       .seconds = 20,
                       .startDelay = 1.2,
                       .queueSeconds = 1,
                       .stallAt = 8,
                       .stallFor = 3};
  ClockLoss loss(48000);
  const Outcome a = Play(first, loss);
  loss.Restart(48000);
  // The second run starts 30 s later, its counts afresh from zero (a new stream).
  const Outcome b = Play(second, loss, 40);
  ExpectFound(first, a);
  ExpectFound(second, b);
  EXPECT_EQ(loss.Lost(), a.found + b.found);
  EXPECT_GT(b.dropped, 0u);

  // A suspension: restarted when the device stops, readings go on while nothing comes, and the
  // device comes back ten seconds later.
  ClockLoss suspended(48000);
  const Outcome before = Play({.name = "before", .seconds = 10}, suspended);
  suspended.Restart(48000);
  const Outcome after = Play({.name = "after", .seconds = 20, .startDelay = 10}, suspended, 10);
  EXPECT_EQ(before.found + after.found, 0u);
}

TEST(ClockLoss, ALossCountsOnceItHasLasted) {
  // 0.5 s dropped in a stall that ends at 21.5 s: nothing said within the first window after
  // it, said within three.
  const Pattern p{
      .name = "one drop", .seconds = 22.3, .queueSeconds = 1, .stallAt = 20, .stallFor = 1.5};
  ClockLoss early(48000);
  EXPECT_GT(Play(p, early).dropped, 0u);
  EXPECT_EQ(early.Lost(), 0u);
  Pattern later = p;
  later.seconds = 25;
  ClockLoss late(48000);
  const Outcome o = Play(later, late);
  ExpectFound(later, o);
  EXPECT_GT(o.found, 0u);
}

}  // namespace
