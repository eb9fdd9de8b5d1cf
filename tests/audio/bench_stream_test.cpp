// The test bench's stream on the audio side: what it plays against the synthesizer itself, and
// the exchanges with the GUI side (settings in, tapped frames out) with a real second thread,
// which the thread checker watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dsp/framering.h"
#include "dsp/framestamps.h"
#include "dsp/precise.h"
#include "engine/benchstream.h"

namespace {

using iqtone::dsp::FrameRing;
using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using iqtone::engine::BenchStream;

PreciseSettings TwoTone(std::int32_t rate, SampleFormat format) {
  PreciseSettings s;
  s.rate = rate;
  s.format = format;
  s.tone1 = {true, 700.0, -7.0};
  s.tone2 = {true, -1900.0, -7.0};
  return s;
}

// After its fade from silence the stream is the synthesizer's own, frame for frame, and a
// setting published is taken at the next pull exactly as the synthesizer takes an update there.
TEST(BenchStream, PlaysTheSynthesizersStreamAndTakesASettingAtTheNextPull) {
  for (SampleFormat f : {SampleFormat::kS16, SampleFormat::kS24, SampleFormat::kF32}) {
    SCOPED_TRACE(static_cast<int>(f));
    PreciseSettings s = TwoTone(192000, f);
    FrameRing tap(1 << 16, 8);
    tap.Restart(2 * iqtone::dsp::BytesPerSample(f));
    BenchStream bench(&tap);
    bench.Prime(s);
    PreciseSynth reference(s);
    const std::size_t bpf = static_cast<std::size_t>(reference.BytesPerFrame());
    std::vector<std::uint8_t> got(5000 * bpf), want(5000 * bpf);
    bench.takeOver(false);
    std::size_t frames = 0;
    for (std::size_t n : {960u, 1u, 4999u, 333u}) {
      bench.pull(got.data(), n);
      reference.Fill(want.data(), n);
      if (frames >= 960) {  // past the 5 ms fade
        EXPECT_EQ(std::memcmp(got.data(), want.data(), n * bpf), 0) << "at frame " << frames;
      }
      frames += n;
    }
    s.tone1.levelDbfs = -20.0;
    s.tone2.freqHz = 5000.25;
    s.delayUs = 3.5;
    bench.Publish(s);
    reference.Update(s);
    for (std::size_t n : {100u, 2000u, 4000u}) {
      bench.pull(got.data(), n);
      reference.Fill(want.data(), n);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), n * bpf), 0) << "at frame " << frames;
      frames += n;
    }
    // The tap holds the newest frames played.
    std::vector<std::uint8_t> tapped(4000 * bpf);
    ASSERT_TRUE(tap.Latest(4000, tapped.data()));
    EXPECT_EQ(tapped, std::vector<std::uint8_t>(want.begin(), want.begin() + 4000 * bpf));
    EXPECT_EQ(tap.Written(), frames);
  }
}

// Each pull's frames are stamped on the tap by their place in its history (from the last
// Restart), and the frame where the stream began or took a new setting is marked.
TEST(BenchStream, StampsEachPullOnTheTapAndMarksWhereTheStreamChanged) {
  const PreciseSettings s = TwoTone(48000, SampleFormat::kS16);
  FrameRing tap(1 << 16, 8);
  tap.Restart(4);
  BenchStream bench(&tap);
  bench.Prime(s);
  std::vector<std::uint8_t> out(5000 * 4);
  bench.pull(out.data(), 700);  // frames of a layout the tap then drops
  std::vector<iqtone::dsp::FrameStamp> stamps;
  tap.Stamps(stamps);
  EXPECT_EQ(stamps.size(), 1u);
  tap.Restart(4);
  tap.Stamps(stamps);
  EXPECT_TRUE(stamps.empty());
  EXPECT_FALSE(tap.LastMark().has_value());

  bench.takeOver(false);
  const std::int64_t before = iqtone::dsp::FrameStamps::NowNs();
  for (std::size_t n : {960u, 1u, 4000u}) bench.pull(out.data(), n);
  EXPECT_EQ(tap.LastMark(), std::optional<std::uint64_t>(0));
  PreciseSettings louder = s;
  louder.tone1.levelDbfs = -3;
  bench.Publish(louder);
  bench.pull(out.data(), 240);
  EXPECT_EQ(tap.LastMark(), std::optional<std::uint64_t>(4961));
  tap.Stamps(stamps);
  ASSERT_EQ(stamps.size(), 4u);
  const std::uint64_t first[] = {0, 960, 961, 4961}, frames[] = {960, 1, 4000, 240};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].first, first[i]);
    EXPECT_EQ(stamps[i].frames, frames[i]);
    EXPECT_GE(stamps[i].ns, i == 0 ? before : stamps[i - 1].ns);
  }
}

// Frames pushed on one thread come out on the other whole and in order: each read is a run of
// consecutive frames ending at the newest one kept.
TEST(FrameRingThreads, PushedFramesArriveWholeAndInOrder) {
  FrameRing ring(1 << 14, 8);
  ring.Restart(8);
  constexpr std::uint64_t kTotal = 1'000'000;
  std::atomic<bool> finished{false};
  std::uint64_t pushed = 0;
  std::thread producer([&] {
    std::vector<std::uint64_t> chunk(1600);
    std::size_t n = 1;
    while (pushed < kTotal) {
      n = n % 1499 + 7;
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pushed + i;
      ring.Push(reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
      pushed += n;
      // At a device's pace, roughly: about 8 million frames a second.
      std::this_thread::sleep_for(std::chrono::microseconds(n / 8));
    }
    finished = true;
  });
  std::vector<std::uint64_t> seen(2048);
  auto* bytes = reinterpret_cast<std::uint8_t*>(seen.data());
  int reads = 0;
  while (!finished.load()) {
    if (!ring.Latest(seen.size(), bytes)) continue;
    ++reads;
    for (std::size_t k = 1; k < seen.size(); ++k) {
      ASSERT_EQ(seen[k], seen[k - 1] + 1) << "read " << reads << ", frame " << k;
    }
  }
  producer.join();
  EXPECT_GT(reads, 0);
  // Nothing lost unless a push was dropped (and counted); the newest frame is the last one.
  if (ring.DroppedWrites() == 0) {
    EXPECT_EQ(ring.Written(), pushed);
    ASSERT_TRUE(ring.Latest(seen.size(), bytes));
    for (std::size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], seen[k - 1] + 1);
    EXPECT_EQ(seen.back(), pushed - 1);
  }
}

// Stamps noted on one thread and read on another as fast as both can go: every stamp read is
// one that was noted, never a mix of an old note's fields and a new one's, and none repeats.
TEST(FrameStampsThreads, EveryStampReadWhileNotedIsWhole) {
  constexpr int kReads = 20000;
  iqtone::dsp::FrameStamps stamps;
  std::atomic<bool> stop{false};
  // Each field a different function of the note's number, so a torn slot cannot pass.
  auto first = [](std::uint64_t k) { return k * 1000; };
  auto frames = [](std::uint64_t k) { return k % 997 + 1; };
  auto ns = [](std::uint64_t k) { return static_cast<std::int64_t>(3 * k + 1); };
  std::uint64_t noted = 0;
  std::thread producer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      stamps.Note(first(noted), frames(noted), ns(noted));
      ++noted;
    }
  });
  // A failed check leaves the test early: the producer is stopped and joined on the way out.
  const auto finish = [&] {
    stop = true;
    if (producer.joinable()) producer.join();
  };
  struct Finally {
    const decltype(finish)& f;
    ~Finally() { f(); }
  } finally{finish};
  std::vector<iqtone::dsp::FrameStamp> seen;
  std::uint64_t stampsRead = 0;
  // Counted from the first note on: the producer may take a while to start.
  for (int read = 0; read < kReads;) {
    stamps.Read(seen);
    if (seen.empty()) continue;
    ++read;
    stampsRead += seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const std::uint64_t k = seen[i].first / 1000;
      ASSERT_EQ(seen[i].first, first(k)) << "read " << read;
      ASSERT_EQ(seen[i].frames, frames(k)) << "read " << read << ", note " << k;
      ASSERT_EQ(seen[i].ns, ns(k)) << "read " << read << ", note " << k;
      if (i > 0) {
        ASSERT_GT(seen[i].first, seen[i - 1].first) << "read " << read;
      }
    }
  }
  finish();
  EXPECT_GE(stampsRead, static_cast<std::uint64_t>(kReads));
  // Once noting stops, the newest slots are all there, the last note last.
  stamps.Read(seen);
  ASSERT_EQ(seen.size(), std::min<std::uint64_t>(noted, iqtone::dsp::FrameStamps::kSlots));
  EXPECT_EQ(seen.back().first, first(noted - 1));
}

// A correction that notes the thread it is freed on.
class ThreadNotingCorrection : public iqtone::dsp::RightChannelCorrection {
 public:
  ThreadNotingCorrection(std::mutex* m, std::vector<std::thread::id>* freedOn)
      : m_(m), freedOn_(freedOn) {}
  ~ThreadNotingCorrection() override {
    std::lock_guard<std::mutex> lock(*m_);
    freedOn_->push_back(std::this_thread::get_id());
  }
  std::complex<double> At(double) const override { return {1.0, 0.01}; }

 private:
  std::mutex* m_;
  std::vector<std::thread::id>* freedOn_;
};

// Settings published while another thread pulls: every correction replaced is freed on the
// publishing thread, never in the pull, and the stream goes on taking what is published.
TEST(BenchStreamThreads, SettingsPublishedWhilePulledAreFreedByThePublisher) {
  // Made first: the corrections the stream still holds are freed when it goes.
  std::mutex m;
  std::vector<std::thread::id> freedOn;
  FrameRing tap(1 << 16, 8);
  tap.Restart(6);
  BenchStream bench(&tap);
  PreciseSettings s = TwoTone(96000, SampleFormat::kS24);
  bench.Prime(s);
  std::atomic<bool> stop{false};
  std::thread::id audioThread;
  std::thread audio([&] {
    audioThread = std::this_thread::get_id();
    std::vector<std::uint8_t> out(512 * 6);
    bench.takeOver(false);
    while (!stop.load()) bench.pull(out.data(), 512);
  });
  std::vector<std::uint8_t> latest(1024 * 6);
  for (int i = 0; i < 400; ++i) {
    s.correction = std::make_shared<ThreadNotingCorrection>(&m, &freedOn);
    s.moreTones.assign(static_cast<std::size_t>(i % 20), {true, 100.0 * i, -60.0});
    s.tone1.levelDbfs = -7.0 - i % 10;
    bench.Publish(s);
    tap.Latest(1024, latest.data());
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.correction.reset();
  // Let the last ones be taken, then push them back through the slots.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  audio.join();
  for (int i = 0; i < 4; ++i) bench.Publish(s);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(freedOn.size(), 390u);
    for (const std::thread::id& id : freedOn) EXPECT_NE(id, audioThread);
  }
  EXPECT_GT(tap.Written(), 0u);
}

}  // namespace
