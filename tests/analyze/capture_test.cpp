// The pieces of live recording that need no sound server: the queue between the device's thread
// and the reader, with its count of lost frames, and device names fit for one line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "analyze/liveinput.h"
#include "audio/capturequeue.h"
#include "audio/printablename.h"

namespace {

using iqtone::audio::CaptureQueue;

std::vector<std::uint8_t> Frames(std::uint8_t first, std::size_t count, std::size_t frameBytes) {
  std::vector<std::uint8_t> bytes(count * frameBytes);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < frameBytes; ++b) {
      bytes[i * frameBytes + b] = static_cast<std::uint8_t>(first + i);
    }
  }
  return bytes;
}

std::vector<std::uint8_t> DrainAll(CaptureQueue& q) {
  std::vector<std::uint8_t> out;
  q.Drain([&](const std::uint8_t* bytes, std::size_t frames) {
    out.insert(out.end(), bytes, bytes + frames * 6);
  });
  return out;
}

TEST(CaptureQueue, KeepsOrderAcrossTheWrapAndCountsWhatIsLost) {
  CaptureQueue q(10, 6);
  q.push(Frames(0, 7, 6).data(), 7, 0);
  EXPECT_EQ(DrainAll(q), Frames(0, 7, 6));
  // Across the end of the ring: 3 frames fit before it, 5 after.
  q.push(Frames(7, 8, 6).data(), 8, 0);
  EXPECT_EQ(DrainAll(q), Frames(7, 8, 6));
  // The device lost 25 frames before these; then 4 more find the ring full.
  q.push(Frames(40, 9, 6).data(), 9, 25);
  EXPECT_EQ(q.LastGap(), 15u);
  q.push(Frames(49, 5, 6).data(), 5, 0);
  EXPECT_EQ(DrainAll(q), Frames(40, 10, 6));
  EXPECT_EQ(q.LostByDevice(), 25u);
  EXPECT_EQ(q.Overflowed(), 4u);
  EXPECT_EQ(q.Received(), 29u);
  // The last frames missing were those that found the ring full, after frame 24.
  EXPECT_EQ(q.LastGap(), 25u);
  // Each stretch queued is stamped by the frames as Drain hands them on: the 4 that found the
  // ring full are not among them.
  std::vector<iqtone::dsp::FrameStamp> stamps;
  q.Stamps().Read(stamps);
  ASSERT_EQ(stamps.size(), 4u);
  const std::uint64_t first[] = {0, 7, 15, 24}, frames[] = {7, 8, 9, 1};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].first, first[i]);
    EXPECT_EQ(stamps[i].frames, frames[i]);
    if (i > 0) {
      EXPECT_GE(stamps[i].ns, stamps[i - 1].ns);
    }
  }
  q.Reset();
  EXPECT_EQ(q.LostByDevice() + q.Overflowed() + q.Received(), 0u);
  EXPECT_EQ(q.LastGap(), 0u);
  EXPECT_TRUE(DrainAll(q).empty());
  q.Stamps().Read(stamps);
  EXPECT_TRUE(stamps.empty());
}

// One thread pushes a counting sequence, another drains it: everything arrives once, in order.
TEST(CaptureQueue, HandsOnEveryFrameBetweenTwoThreads) {
  constexpr std::size_t kFrames = 200000;
  CaptureQueue q(4096, 4);
  std::thread producer([&] {
    std::uint32_t next = 0;
    std::uint32_t chunk[333];
    while (next < kFrames) {
      std::size_t n = 0;
      while (n < 333 && next < kFrames) chunk[n++] = next++;
      q.push(reinterpret_cast<const std::uint8_t*>(chunk), n, 0);
      std::this_thread::yield();
    }
  });
  std::vector<std::uint32_t> got;
  std::vector<iqtone::dsp::FrameStamp> stamps;
  while (got.size() + q.Overflowed() < kFrames) {
    q.Drain([&](const std::uint8_t* bytes, std::size_t frames) {
      const auto* v = reinterpret_cast<const std::uint32_t*>(bytes);
      got.insert(got.end(), v, v + frames);
    });
    // The stamps read while they are written are each whole: stretches in order, none
    // overlapping, none dated before the one it follows.
    q.Stamps().Read(stamps);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      ASSERT_GE(stamps[i].first, stamps[i - 1].first + stamps[i - 1].frames);
      ASSERT_GE(stamps[i].ns, stamps[i - 1].ns);
      ASSERT_LE(stamps[i].frames, 333u);
    }
  }
  producer.join();
  // Whatever found the ring full is counted; what came is in order with no repeat.
  EXPECT_EQ(got.size() + q.Overflowed(), kFrames);
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
}

TEST(PrintableName, EscapesControlCharactersAndCutsLongNames) {
  using iqtone::audio::PrintableName;
  EXPECT_EQ(PrintableName("iqtest.monitor"), "'iqtest.monitor'");
  EXPECT_EQ(PrintableName("a\tb\x7f\n"), "'a\\x09b\\x7f\\x0a'");
  EXPECT_EQ(PrintableName("Mikrofon \xc3\xa4"), "'Mikrofon \xc3\xa4'");
  const std::string shown = PrintableName(std::string(500, 'y'));
  EXPECT_EQ(shown, "'" + std::string(80, 'y') + "... (500 bytes)'");
}

}  // namespace
